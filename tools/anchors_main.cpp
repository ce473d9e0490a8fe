// minimap-anchors: loads the map pair and prepares the anchor set exactly as
// the tracker's start-up does (same lines, same cache file), then reports
// what it cost. A second run shows the warm start from the cache file.

#include <getopt.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include <opencv2/core.hpp>

#include "cli_common.h"
#include "core/map/anchor_cache.h"
#include "core/map/map_data.h"
#include "core/map/map_mask.h"
#include "core/map/map_set.h"
#include "core/os/console.h"
#include "core/texts.h"

namespace {

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: minimap-anchors [--settings FILE] [-h]\n\n"
               "Loads the logic and display maps and extracts the SIFT anchors of the logic map,\n"
               "or loads them from the anchor cache file when it is still valid.\n\n"
               "  --settings FILE  JSON settings file overriding the built-in settings\n"
               "                   (default: settings.json in the output folder, if present)\n"
               "  --settings-reference  print every setting (key, unit, default, range,\n"
               "                   meaning) as a Markdown table and exit\n"
               "  -h, --help       show this help and exit\n");
}

}  // namespace

int main(int argc, char** argv) {
  mmt::prepare_console_output();
  std::optional<std::filesystem::path> settings_file;
  static const option longopts[] = {{"settings", required_argument, nullptr, 's'},
                                    {"settings-reference", no_argument, nullptr, 'r'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "h", longopts, nullptr)) != -1) {
    switch (c) {
      case 's':
        settings_file = optarg;
        break;
      case 'h':
        usage(stdout);
        return 0;
      case 'r':
        std::fputs(mmt::settings_reference_markdown().c_str(), stdout);
        return 0;
      default:
        usage(stderr);
        return 2;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "minimap-anchors: unexpected argument '%s'\n", argv[optind]);
    usage(stderr);
    return 2;
  }
  auto settings = mmt::cli::load_tool_settings(settings_file, "minimap-anchors");
  if (!settings) return 1;
  cv::setUseOptimized(true);

  try {
    auto t0 = std::chrono::steady_clock::now();
    const mmt::MapSet set = mmt::load_map_set(*settings, std::cout);
    const double seconds = mmt::cli::seconds_since(t0);
    for (std::size_t i = 0; i < set.maps.size(); ++i) {
      const mmt::MapPair& maps = set.maps[i].maps;
      const mmt::AnchorSet& anchors = set.maps[i].anchors;
      const auto cache = mmt::map_cache_path(*settings, maps.id);
      std::error_code ec;
      auto size = std::filesystem::file_size(cache, ec);
      std::fprintf(stderr, "minimap-anchors: map %s %dx%d, %zu anchors; cache %s (%.1f MB)\n",
                   maps.id.c_str(), maps.map_width, maps.map_height, anchors.kp_big.size(),
                   cache.string().c_str(), ec ? 0.0 : static_cast<double>(size) / 1e6);
    }
    std::fprintf(stderr, "minimap-anchors: %zu map(s) ready in %.2f s\n", set.maps.size(), seconds);
  } catch (const std::exception& e) {
    std::cerr << mmt::texts::kStartupFailed << e.what() << "\n";
    return 1;
  }
  return 0;
}
