// minimap-anchors: loads the map pair and prepares the anchor set exactly as
// the tracker's start-up does (same lines, same cache file), then reports
// what it cost. A second run shows the warm start from the cache file.

#include <getopt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "cli_common.h"
#include "core/map/anchor_cache.h"
#include "core/map/anchor_coverage.h"
#include "core/map/map_data.h"
#include "core/map/map_mask.h"
#include "core/map/map_set.h"
#include "core/os/console.h"
#include "core/os/image_file.h"
#include "core/os/output_file.h"
#include "core/texts.h"
#include "core/tracking/forest_cache.h"
#include "core/tracking/minimap_finder.h"

namespace {

// Goes to standard output when help was asked for, and to standard error after a bad command line.
void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: minimap-anchors [--settings FILE] [--find-minimap IMAGE]\n"
               "                       [--check PICTURE.png [--check-window MAP_PX]] [-h]\n\n"
               "Loads the logic and display maps and extracts the SIFT anchors of the logic map,\n"
               "or loads them from the anchor cache file when it is still valid.\n\n"
               "  --settings FILE  JSON settings file overriding the built-in settings\n"
               "                   (default: settings.json in the output folder, if present)\n"
               "  --find-minimap IMAGE  find the minimap on a screenshot: prints\n"
               "                   LEFT,TOP,WIDTH,HEIGHT (image pixels) and the confidence,\n"
               "                   or exits 1 with \"not found\"\n"
               "  --check PICTURE  report how well the anchors cover each map: anchors per\n"
               "                   megapixel and the share of places where a minimap-sized\n"
               "                   window (--check-window, default 300 map px) holds too few\n"
               "                   to place a frame; PICTURE (PICTURE-ID.png per map of a\n"
               "                   set) shows them in red (hard), yellow (sparse), green\n"
               "  --settings-reference  print every setting (key, unit, default, range,\n"
               "                   meaning) as a Markdown table and exit\n"
               "  -h, --help       show this help and exit\n");
}

// --find-minimap: the answer on standard output, everything else on
// standard error. 0 found, 1 not found or unusable input.
int find_on_screenshot(const std::filesystem::path& image, const mmt::Settings& settings) {
  mmt::ImageFileProblem problem = mmt::ImageFileProblem::None;
  const cv::Mat shot =
      mmt::read_image_file(image, cv::IMREAD_COLOR, &problem, std::uint64_t(100) * 1000 * 1000);
  // An empty image covers every failure to read; problem tells a missing file from an unreadable
  // one.
  if (shot.empty()) {
    const std::string what = problem == mmt::ImageFileProblem::Missing
                                 ? "no such screenshot: " + mmt::utf8_text(image)
                                 : "cannot read the screenshot " + mmt::utf8_text(image);
    std::cerr << "minimap-anchors: " << mmt::with_reason(what, problem) << "\n";
    return 1;
  }
  try {
    // The loading log goes to standard error, because a caller may parse standard output as the
    // answer alone.
    const mmt::MapSet set = mmt::load_map_set(settings, std::cerr);
    // Started after the maps are loaded, so the reported seconds cover the search only.
    const auto t0 = std::chrono::steady_clock::now();
    const auto found = mmt::find_minimap(shot, set, settings);
    const double seconds = mmt::cli::seconds_since(t0);
    // A search without a result ends with 1 and leaves standard output empty.
    if (!found) {
      std::fprintf(stderr, "minimap-anchors: not found (searched in %.2f s)\n", seconds);
      return 1;
    }
    const cv::Rect& r = found->rect;
    // The one line on standard output, such as "1600,40,200,200 0.870": left, top, width, height
    // in image pixels, then the confidence.
    std::printf("%d,%d,%d,%d %.3f\n", r.x, r.y, r.width, r.height, found->confidence);
    std::fprintf(stderr,
                 "minimap-anchors: the minimap shows map %s around (%.0f, %.0f), %.2f map px per "
                 "screen px, heading %.1f, %d features agree; found in %.2f s\n",
                 found->map.c_str(), found->centre.x, found->centre.y, found->scale, found->heading,
                 found->inliers, seconds);
  } catch (const std::exception& e) {
    std::cerr << mmt::texts::kStartupFailed << e.what() << "\n";
    return 1;
  }
  return 0;
}

// Fewer anchors than this in a minimap-sized window: a minimap there gives
// the pose too few matches to be placed by SIFT.
constexpr int kHardAnchors = 40;

// --check: the coverage of every map, and its picture. 0, or 1 after a message.
int check_coverage(const std::filesystem::path& picture, int window,
                   const mmt::Settings& settings) {
  // Checked before the maps are loaded, so a bad name fails at once. It returns 2, as the other
  // command line errors do, while failures during the work return 1.
  if (!mmt::can_write_image(picture)) {
    std::fprintf(stderr, "minimap-anchors: --check wants a picture name ending in .png or .jpg\n");
    return 2;
  }
  try {
    const mmt::MapSet set = mmt::load_map_set(settings, std::cerr);
    // The files this run reads; no picture may be written over one of them.
    const auto inputs = mmt::run_input_files(settings);
    for (const mmt::MapData& d : set.maps) {
      // Each map gets its own output name, so the clash test has to be repeated for each map and
      // must come before the picture is written.
      const std::filesystem::path out = mmt::path_for_map(picture, set, d.maps.id);
      if (const auto clash = mmt::clashing_input(out, inputs); !clash.empty())
        throw std::runtime_error(mmt::utf8_text(out) + " is one of the run's inputs");
      const auto c = mmt::anchor_coverage(d.maps, d.anchors, window, kHardAnchors);
      // The shares are fractions, printed as percentages: 0.125 becomes 12.5 %. Sparse is counted
      // against twice the hard limit, so the two limits shown are 40 and 80 anchors.
      std::printf(
          "map %s: %zu anchors, %.0f per megapixel of map area; in windows of %d map px, %.1f %% "
          "of the map is hard to place (under %d anchors) and %.1f %% sparse (under %d)\n",
          d.maps.id.c_str(), d.anchors.kp_big.size(), c.per_megapixel, window, 100.0 * c.hard_share,
          kHardAnchors, 100.0 * c.sparse_share, 2 * kHardAnchors);
      // Written after the map's figures are printed, so if this throws, those figures and the
      // pictures of earlier maps remain.
      mmt::write_image_file(out, mmt::coverage_picture(d.maps, c, kHardAnchors, 2048));
      std::printf("map %s: coverage picture %s\n", d.maps.id.c_str(), mmt::utf8_text(out).c_str());
    }
  } catch (const std::exception& e) {
    std::cerr << "minimap-anchors: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

// Parses the whole command line first, then loads the settings and runs one mode: the screenshot
// search, the coverage check, or by default the preparation of anchors and search index. Exit
// status 2 means a bad command line and 1 a failure while working or a minimap not found.
int main(int argc, char** argv) {
  mmt::prepare_console_output();
  std::optional<std::filesystem::path> settings_file, screenshot, check;
  int check_window = 300;
  // Each long option returns the letter in its last column to the switch below. Those letters are
  // not short options: only -h is, since the short option string holds nothing else.
  static const option longopts[] = {{"settings", required_argument, nullptr, 's'},
                                    {"settings-reference", no_argument, nullptr, 'r'},
                                    {"find-minimap", required_argument, nullptr, 'f'},
                                    {"check", required_argument, nullptr, 'c'},
                                    {"check-window", required_argument, nullptr, 'w'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  // An int, not a char, so that the end mark -1 can be told apart from every option letter.
  int c;
  while ((c = getopt_long(argc, argv, "h", longopts, nullptr)) != -1) {
    switch (c) {
      case 's':
        settings_file = optarg;
        break;
      case 'f':
        screenshot = optarg;
        break;
      case 'c':
        check = optarg;
        break;
      case 'w': {
        char* end = nullptr;
        const long v = std::strtol(optarg, &end, 10);
        // Refuses text without digits (end has not moved) and trailing text, so "300px" fails at
        // the p. A number too large for long comes back as the largest long and fails the upper
        // bound, and the range also makes the cast to int below lossless.
        if (end == optarg || *end != '\0' || v < 16 || v > 100000) {
          std::fprintf(stderr, "minimap-anchors: --check-window wants 16 to 100000 map px\n");
          return 2;
        }
        check_window = static_cast<int>(v);
        break;
      }
      // Help and the settings reference return from inside the loop, so they need neither settings
      // nor maps, and options after them are not looked at.
      case 'h':
        usage(stdout);
        return 0;
      case 'r':
        std::fputs(mmt::settings_reference_markdown().c_str(), stdout);
        return 0;
      // getopt_long has already printed its own message about an unknown option or a missing
      // value; the usage text follows it.
      default:
        usage(stderr);
        return 2;
    }
  }
  // What remains after the options is a plain argument, and no mode takes one.
  if (optind < argc) {
    std::fprintf(stderr, "minimap-anchors: unexpected argument '%s'\n", argv[optind]);
    usage(stderr);
    return 2;
  }
  // Loaded only once the command line is known to be good; without --settings the optional is
  // passed on empty.
  auto settings = mmt::cli::load_tool_settings(settings_file, "minimap-anchors");
  if (!settings) return 1;
  cv::setUseOptimized(true);
  // With both --find-minimap and --check given, the screenshot search wins and the check does not
  // run. --check-window has an effect only together with --check.
  if (screenshot) return find_on_screenshot(*screenshot, *settings);
  if (check) return check_coverage(*check, check_window, *settings);

  try {
    // Runs from before the maps are loaded until the search index is ready, so the last line gives
    // the whole preparation time.
    auto t0 = std::chrono::steady_clock::now();
    // Here the loading log goes to standard output, unlike in the two other modes, where it goes
    // to standard error.
    const mmt::MapSet set = mmt::load_map_set(*settings, std::cout);
    for (std::size_t i = 0; i < set.maps.size(); ++i) {
      const mmt::MapPair& maps = set.maps[i].maps;
      const mmt::AnchorSet& anchors = set.maps[i].anchors;
      const auto cache = mmt::map_cache_path(*settings, maps.id);
      std::error_code ec;
      // With ec, a cache file that cannot be measured does not throw. The size returned is then
      // meaningless, so the line below prints 0.0 MB instead; otherwise 2500000 bytes show as 2.5
      // MB.
      auto size = std::filesystem::file_size(cache, ec);
      std::fprintf(stderr, "minimap-anchors: map %s %dx%d, %zu anchors; cache %s (%.1f MB)\n",
                   maps.id.c_str(), maps.map_width, maps.map_height, anchors.kp_big.size(),
                   cache.string().c_str(), ec ? 0.0 : static_cast<double>(size) / 1e6);
    }
    // The tracker's whole-map search index too, so that the first start reads it.
    if (const auto forest = mmt::full_map_forest(set.atlas, *settings);
        forest && !forest->note.empty())
      std::cout << forest->note << std::endl;
    std::fprintf(stderr, "minimap-anchors: %zu map(s) ready in %.2f s\n", set.maps.size(),
                 mmt::cli::seconds_since(t0));
  } catch (const std::exception& e) {
    // Reached when loading the maps or preparing the index throws; the ready line is then not
    // printed.
    std::cerr << mmt::texts::kStartupFailed << e.what() << "\n";
    return 1;
  }
  return 0;
}
