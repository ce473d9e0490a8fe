// minimap-sample-data: writes the sample logic and display maps derived from
// the bundled world map, a settings file that points the tools at them, and
// optionally a recorded walk (minimap frames with their true positions).

#include <getopt.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/os/console.h"
#include "sample/minimap_render.h"
#include "sample/sample_maps.h"

namespace {

// Fills an Options record from the command line, puts maps and settings into one folder and, when
// frames were asked for, builds a list of true poses and renders one picture for each. The maps
// must be on disk before the recording starts, because it reads logic.png back instead of taking
// pictures from memory. The pose list is first shaped as a whole (walk, drift, swing, zoom, halt)
// and only then rendered, beside a parallel list that holds the map index of each pose. Exceptions
// from the writing steps end in main as exit status 1.
void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: minimap-sample-data DIR [--size WIDTHxHEIGHT] [--map painting|terrain]\n"
               "                           [--walk FRAMES] [--turning] [--teleport] [--seed N]\n"
               "                           [--scale MAP_PX] [--blur SIGMA] [--noise SIGMA]\n"
               "                           [--jpeg LOW-HIGH] [--scale-drift F] [--flat FRAMES]\n"
               "                           [--panel SHARE] [--stand FRAMES] [--layers]\n"
               "                           [--detail F] [--smooth SIGMA] [--hue DEG]\n"
               "                           [--saturation F] [--tone GAMMA] [--minimap PX]\n"
               "                           [--icons N] [--swing DEG] [--zoom F]\n\n"
               "Writes DIR/logic.png, DIR/display.png and DIR/settings.json (default size\n"
               "4096x3072; --map terrain: a procedural terrain map instead of the bundled\n"
               "painting). With --walk, also DIR/frames/*.png, a recorded walk of FRAMES minimap\n"
               "frames, and DIR/truth.csv with the true position of each frame (--turning: the\n"
               "minimap turns with the player; --teleport: black frames, then a jump elsewhere;\n"
               "--scale: map pixels per minimap pixel; --minimap: the captured square's side,\n"
               "48 to 600 screen pixels, 150 by default).\n"
               "A degraded capture: --blur and --noise (grey levels) soften the picture,\n"
               "--jpeg compresses each frame at a quality drawn from LOW-HIGH, --scale-drift\n"
               "lets the map scale drift within 1 +- F, --flat crosses featureless ground\n"
               "for FRAMES frames from a third of the way on, --panel covers that share of\n"
               "the minimap (0 to 1, from its right edge) on every frame, --stand halts the\n"
               "player halfway for FRAMES more frames (each with fresh capture noise).\n"
               "The minimap in another style than the map: --detail draws it at that share of\n"
               "the map's level of detail (0.05 to 1), --smooth smooths fine texture but keeps\n"
               "edges (sigma in pixels), --hue turns its hues (degrees), --saturation scales\n"
               "its saturation, --tone puts its brightness through v^GAMMA (below 1 lightens\n"
               "the mid-tones). --icons draws N markers for every million map pixels over the\n"
               "minimap (quests, chests, waypoints the map does not show), upright and of one\n"
               "size on screen, where they lie in the world. --swing turns a turning minimap\n"
               "further as a player swings the camera: every 20 to 60 frames by 45 to 180\n"
               "degrees, at DEG a frame. --zoom zooms the minimap in steps: every 60 to 140\n"
               "frames its scale jumps to F times the first, and back.\n"
               "--layers: a world of two maps instead, DIR/overworld and DIR/underground (three\n"
               "quarters the size, sharing some ground with the overworld; with --map terrain\n"
               "two terrains of one tile set) listed in\n"
               "DIR/maps.json; a walk goes overworld, underground, overworld, through loading\n"
               "screens, and truth.csv names each frame's map.\n");
}

// A walk with, optionally, a loading screen halfway and a jump to another walk;
// `zoom`: the largest zoom, which the map around the player must allow for.
std::vector<mmt::sample::TruthFrame> recording(const cv::Mat& mask, int frames, bool turning,
                                               bool teleport, unsigned seed, double map_per_pixel,
                                               double zoom) {
  using mmt::sample::FrameKind;
  // Both lengths are in map pixels and grow with the scale; only the reach also grows with the
  // zoom. At 0.5 map pixels per minimap pixel and zoom 2 the step is 3.5 and the reach 260.
  const double step = 7.0 * map_per_pixel, reach = 260.0 * map_per_pixel * zoom;
  auto first = mmt::sample::walk(mask, frames, step, reach, turning, seed);
  if (!teleport) return first;
  // A full walk from the next seed, of which only the beginning is used.
  auto second = mmt::sample::walk(mask, frames, step, reach, turning, seed + 1);
  // The halves add up to the requested frames even when the number is odd, and the black frames
  // come on top: 101 frames give 50 + 6 + 51 = 107.
  std::vector<mmt::sample::TruthFrame> out(first.begin(), first.begin() + frames / 2);
  // The black frames keep the last position before the jump, so the truth changes place only with
  // the first frame of the second walk.
  for (int i = 0; i < 6; ++i) out.push_back({out.back().pos, 0.0, FrameKind::Black});
  out.insert(out.end(), second.begin(), second.begin() + (frames - frames / 2));
  return out;
}

// Everything the command line can set. The defaults hold for each option left out, and parse_args
// checks most values as it stores them, so the later steps read them without testing again.
struct Options {
  // Zero frames means no recording: main then stops after the maps and settings.
  int width = 4096, height = 3072, frames = 0;
  bool turning = false, teleport = false, layers = false;
  unsigned seed = 7;
  mmt::sample::SampleMap map = mmt::sample::SampleMap::Painting;
  mmt::sample::MinimapStyle style;
  // A fraction of the map scale: 0.2 stands for 1 +- 0.2.
  double scale_drift = 0.0;
  int flat_frames = 0;
  int stand_frames = 0;
  double icons_per_megapixel = 0.0;
  double swing_deg = 0.0;
  // A factor on the first scale, so 1 means no change of zoom.
  double zoom_factor = 1.0;
  std::filesystem::path dir;
};

// A number within [lo, hi], or nullopt.
std::optional<double> number_in(const char* text, double lo, double hi) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // Three cases are refused: no number at all, text left over after it ("3px"), and a value out of
  // range. The range test is negated as a whole because every comparison with NaN is false, so
  // "nan" is refused too.
  if (end == text || *end != '\0' || !(v >= lo && v <= hi)) return std::nullopt;
  return v;
}

// One option's value; false after saying what is wrong.
bool parse_value(int c, const char* arg, Options& o) {
  // Returns false so that a case can report and refuse in one statement. The accepting branches
  // use the comma operator the other way round: they store the value, then yield true.
  auto bad = [](const char* what) {
    std::fprintf(stderr, "minimap-sample-data: %s\n", what);
    return false;
  };
  switch (c) {
    case 'm':
      if (std::strcmp(arg, "painting") != 0 && std::strcmp(arg, "terrain") != 0)
        return bad("--map wants painting or terrain");
      // The first letter is enough here, because the comparison above lets only the two full words
      // through.
      o.map = arg[0] == 't' ? mmt::sample::SampleMap::Terrain : mmt::sample::SampleMap::Painting;
      return true;
    case 'b':
      if (auto v = number_in(arg, 0, 20)) return o.style.blur_sigma = *v, true;
      return bad("--blur wants a sigma of 0 to 20 pixels");
    case 'n':
      if (auto v = number_in(arg, 0, 64)) return o.style.noise_sigma = *v, true;
      return bad("--noise wants a sigma of 0 to 64 grey levels");
    case 'j':
      // The two numbers go straight into the style before they are checked; a refused pair does no
      // harm, since parse_args then ends the program. Testing the low end against 1, the high end
      // against 100 and their order keeps both within 1 to 100: "70-95" passes, "95-70" does not.
      if (std::sscanf(arg, "%d-%d", &o.style.jpeg_quality_min, &o.style.jpeg_quality_max) != 2 ||
          o.style.jpeg_quality_min < 1 || o.style.jpeg_quality_max > 100 ||
          o.style.jpeg_quality_min > o.style.jpeg_quality_max)
        return bad("--jpeg wants LOW-HIGH, qualities 1 to 100");
      return true;
    case 'd':
      if (auto v = number_in(arg, 0, 0.5)) return o.scale_drift = *v, true;
      return bad("--scale-drift wants 0 to 0.5");
    case 'a':
      // Parsed as a real number and then cut to a whole one, so "2.9" gives 2 frames; --flat works
      // the same way.
      if (auto v = number_in(arg, 0, 1000000)) return o.stand_frames = static_cast<int>(*v), true;
      return bad("--stand wants 0 to 1000000 frames");
    case 'c':
      if (auto v = number_in(arg, 0, 1)) return o.style.panel_share = *v, true;
      return bad("--panel wants a share of 0 to 1");
    case 'f':
      if (auto v = number_in(arg, 0, 1000000)) return o.flat_frames = static_cast<int>(*v), true;
      return bad("--flat wants 0 to 1000000 frames");
    case 'e':
      if (auto v = number_in(arg, 0.05, 1)) return o.style.detail = *v, true;
      return bad("--detail wants a share of 0.05 to 1");
    case 'o':
      if (auto v = number_in(arg, 0, 20)) return o.style.smooth_sigma = *v, true;
      return bad("--smooth wants a sigma of 0 to 20 pixels");
    case 'u':
      if (auto v = number_in(arg, -180, 180)) return o.style.hue_deg = *v, true;
      return bad("--hue wants -180 to 180 degrees");
    case 'x':
      if (auto v = number_in(arg, 0, 4)) return o.style.saturation = *v, true;
      return bad("--saturation wants a factor of 0 to 4");
    case 'y':
      if (auto v = number_in(arg, 0.2, 5)) return o.style.tone = *v, true;
      return bad("--tone wants a gamma of 0.2 to 5");
    case 'i':
      // Unlike the frame counts, a fraction is refused here instead of cut: "150.5" fails, while
      // "1.5e2" is 150 and passes.
      if (auto v = number_in(arg, 48, 600); v && *v == std::floor(*v))
        return o.style.size = static_cast<int>(*v), true;
      return bad("--minimap wants a side of 48 to 600 pixels");
    case 'g':
      if (auto v = number_in(arg, 0, 1000)) return o.icons_per_megapixel = *v, true;
      return bad("--icons wants 0 to 1000 markers a million map pixels");
    case 'q':
      if (auto v = number_in(arg, 0, 180)) return o.swing_deg = *v, true;
      return bad("--swing wants 0 to 180 degrees a frame");
    case 'z':
      if (auto v = number_in(arg, 0.25, 4)) return o.zoom_factor = *v, true;
      return bad("--zoom wants a factor of 0.25 to 4");
  }
  // Reached only by a letter without a case above. An option added to the list in parse_args but
  // not here would end the program with status 2 and no message.
  return false;
}

// 0: go on; -1: help shown; otherwise the exit status.
int parse_args(int argc, char** argv, Options& o) {
  // The letters are internal codes that tie each row to a case below or in parse_value; apart from
  // -h they are not accepted as short options, since the short option string holds only "h". Each
  // letter must stay unique, and the row of zeros must stay last because it ends the table.
  static const option longopts[] = {{"size", required_argument, nullptr, 's'},
                                    {"walk", required_argument, nullptr, 'w'},
                                    {"turning", no_argument, nullptr, 't'},
                                    {"teleport", no_argument, nullptr, 'p'},
                                    {"seed", required_argument, nullptr, 'r'},
                                    {"scale", required_argument, nullptr, 'k'},
                                    {"map", required_argument, nullptr, 'm'},
                                    {"blur", required_argument, nullptr, 'b'},
                                    {"noise", required_argument, nullptr, 'n'},
                                    {"jpeg", required_argument, nullptr, 'j'},
                                    {"scale-drift", required_argument, nullptr, 'd'},
                                    {"flat", required_argument, nullptr, 'f'},
                                    {"panel", required_argument, nullptr, 'c'},
                                    {"stand", required_argument, nullptr, 'a'},
                                    {"layers", no_argument, nullptr, 'l'},
                                    {"detail", required_argument, nullptr, 'e'},
                                    {"smooth", required_argument, nullptr, 'o'},
                                    {"hue", required_argument, nullptr, 'u'},
                                    {"saturation", required_argument, nullptr, 'x'},
                                    {"tone", required_argument, nullptr, 'y'},
                                    {"minimap", required_argument, nullptr, 'i'},
                                    {"icons", required_argument, nullptr, 'g'},
                                    {"swing", required_argument, nullptr, 'q'},
                                    {"zoom", required_argument, nullptr, 'z'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "h", longopts, nullptr)) != -1) {
    switch (c) {
      case 's':
        // Both numbers must be read before the limits mean anything, so the count of conversions
        // is tested first: "4096x3072" gives 2, "4096" gives 1 and is refused.
        if (std::sscanf(optarg, "%dx%d", &o.width, &o.height) != 2 || o.width < 64 ||
            o.height < 64 || o.width > 32768 || o.height > 32768) {
          std::fprintf(stderr,
                       "minimap-sample-data: --size wants WIDTHxHEIGHT, each 64 to 32768\n");
          return 2;
        }
        break;
      case 'w':
        o.frames = std::atoi(optarg);
        // atoi gives 0 for text that does not start with a number, and the lower limit refuses
        // that as well.
        if (o.frames < 1 || o.frames > 1000000) {
          std::fprintf(stderr, "minimap-sample-data: --walk wants 1 to 1000000 frames\n");
          return 2;
        }
        break;
      case 't':
        o.turning = true;
        break;
      case 'p':
        o.teleport = true;
        break;
      case 'l':
        o.layers = true;
        break;
      case 'm':
      case 'b':
      case 'n':
      case 'j':
      case 'd':
      case 'f':
      case 'c':
      case 'a':
      case 'e':
      case 'o':
      case 'u':
      case 'x':
      case 'y':
      case 'i':
      case 'g':
      case 'q':
      case 'z':
        // parse_value has already printed the reason, so only the exit status is left to give.
        if (!parse_value(c, optarg, o)) return 2;
        break;
      case 'k':
        o.style.map_per_pixel = std::atof(optarg);
        // Negated for the same reason as in number_in: NaN fails it. Text without a number becomes
        // 0 and falls below the lower limit.
        if (!(o.style.map_per_pixel >= 0.25 && o.style.map_per_pixel <= 8.0)) {
          std::fprintf(
              stderr,
              "minimap-sample-data: --scale wants 0.25 to 8 map pixels per minimap pixel\n");
          return 2;
        }
        break;
      case 'r':
        o.seed = static_cast<unsigned>(std::strtoul(optarg, nullptr, 10));
        break;
      case 'h':
        usage(stdout);
        // Negative so that main can tell it from "go on" and still exit with status 0.
        return -1;
      default:
        // getopt_long has by now printed its own line about the unknown option or missing value;
        // the usage text follows it.
        usage(stderr);
        return 2;
    }
  }
  // Tested after the loop, so that --swing may stand before --turning on the command line.
  if (o.swing_deg > 0 && !o.turning) {
    std::fprintf(stderr,
                 "minimap-sample-data: --swing turns a minimap that turns: add --turning\n");
    return 2;
  }
  // Exactly one operand must be left. getopt_long moves operands behind the options, so DIR may
  // come first: for "DIR --walk 30" argc is 4 and optind ends at 3.
  if (optind + 1 != argc) {
    usage(stderr);
    return 2;
  }
  o.dir = argv[optind];
  return 0;
}

// The maps (unless a readable logic map is there already) and a settings
// file that points at them.
void write_maps_and_settings(const Options& o) {
  if (o.layers) {
    // An existing maps.json stands for the whole set of maps, so --size and --map count only in
    // the run that creates them.
    if (!std::filesystem::exists(o.dir / "maps.json"))
      mmt::sample::write_layered_sample_maps(o.dir, cv::Size(o.width, o.height), o.map);
    // Created as an explicit array so that push_back appends to it; each braced list of key and
    // value pairs then becomes one object in it.
    nlohmann::json maps = {{"maps", nlohmann::json::array()}};
    for (const char* id : {"overworld", "underground"})
      maps["maps"].push_back({{"id", id},
                              {"name", id[0] == 'o' ? "Overworld" : "Underground"},
                              {"logic", std::string(id) + "/logic.png"},
                              {"display", std::string(id) + "/display.png"}});
    // Comes after the maps are written: if that step throws, this line is not reached.
    std::ofstream(o.dir / "maps.json") << maps.dump(2) << "\n";
    // File names are written without DIR, so the folder's own name does not appear in the
    // settings.
    const nlohmann::json settings = {{"SIFT_MAP_SET", "maps.json"},
                                     {"SIFT_ANCHORS_AUTO_NAME", false},
                                     {"SIFT_ANCHORS_PATH", "sift_anchors.npz"}};
    std::ofstream(o.dir / "settings.json") << settings.dump(2) << "\n";
    return;
  }
  // The second test catches a file that exists but cannot be decoded, for which imread returns an
  // empty picture. Only emptiness matters, so a grey picture at an eighth of the size will do:
  // 4096x3072 becomes 512x384.
  if (!std::filesystem::exists(o.dir / "logic.png") ||
      cv::imread((o.dir / "logic.png").string(), cv::IMREAD_REDUCED_GRAYSCALE_8).empty()) {
    mmt::sample::write_sample_maps(o.dir, cv::Size(o.width, o.height), o.map);
  }
  nlohmann::json settings = {{"LOGIC_MAP_PATH", "logic.png"},
                             {"DISPLAY_MAP_PATH", "display.png"},
                             {"SIFT_ANCHORS_AUTO_NAME", false},
                             {"SIFT_ANCHORS_PATH", "sift_anchors_logic.npz"}};
  // Written on every run, also when the maps were kept, so edits made by hand to this file are
  // lost.
  std::ofstream(o.dir / "settings.json") << settings.dump(2) << "\n";
}

// A map of the sample world: its BGR picture and its region mask.
struct WorldMap {
  std::string id;
  // Both have the size of the logic map. The mask is 255 inside the region and 0 outside, and is
  // what the walks are planned on; the picture is what the frames are drawn from.
  cv::Mat bgr, mask;
  // Empty after reading; write_recording fills it once the walk is complete.
  std::vector<mmt::sample::MapIcon> icons;
};

WorldMap read_world_map(const std::filesystem::path& logic_png, std::string id) {
  // Read unchanged because the region mask comes from the alpha channel, which a plain colour read
  // would drop.
  cv::Mat logic = cv::imread(logic_png.string(), cv::IMREAD_UNCHANGED);
  // imread reports failure by an empty picture, not an exception; throwing here lets main print
  // the path and exit with status 1.
  if (logic.empty()) throw std::runtime_error("cannot read " + logic_png.string());
  std::vector<cv::Mat> ch;
  cv::split(logic, ch);
  // bgr starts as a second header on the pixels of logic, not a copy. For a picture with alpha the
  // conversion below gives it pixels of its own.
  WorldMap m{std::move(id), logic, {}, {}};
  // The comparison yields 0 or 255 for each pixel: alpha 16 is outside, 17 inside. Without an
  // alpha channel the whole picture counts as inside.
  m.mask = ch.size() == 4 ? ch[3] > 16 : cv::Mat(logic.size(), CV_8U, cv::Scalar(255));
  if (logic.channels() == 4) cv::cvtColor(logic, m.bgr, cv::COLOR_BGRA2BGR);
  return m;
}

// The truth of a walk on each map in turn, with a loading screen between:
// the map index of every frame beside it.
std::vector<mmt::sample::TruthFrame> layered_recording(const Options& o,
                                                       const std::vector<WorldMap>& maps,
                                                       std::vector<int>& map_of) {
  using mmt::sample::FrameKind;
  // Indices into maps, so the caller must load the overworld first and the underground second.
  const int legs[] = {0, 1, 0};
  const double per = o.style.map_per_pixel;
  // A zoom factor below 1 shows less map than the first scale, so the first scale is then the
  // widest view: factor 0.25 counts as 1, factor 4 gives 1040 at one map pixel per minimap pixel.
  const double reach = 260.0 * per * std::max(1.0, o.zoom_factor);  // map around the player
  std::vector<mmt::sample::TruthFrame> out;
  for (int leg = 0; leg < 3; ++leg) {
    const int m = legs[leg];
    // The last leg takes the remainder, so the legs add up to the requested frames: 100 splits
    // into 33, 33 and 34. The two loading screens add 12 more.
    const int n = leg < 2 ? o.frames / 3 : o.frames - 2 * (o.frames / 3);
    if (leg > 0) {
      for (int i = 0; i < 6; ++i) {
        // A loading screen keeps the position and the map index of the frame before it, so it
        // still belongs to the map being left.
        out.push_back({out.back().pos, 0.0, FrameKind::Black});
        map_of.push_back(map_of.back());
      }
    }
    // Each leg has its own seed, so the two overworld legs are not planned from the same one: seed
    // 7 gives 7, 8 and 9.
    const auto walk = mmt::sample::walk(maps[m].mask, n, 7.0 * per, reach, o.turning,
                                        o.seed + static_cast<unsigned>(leg));
    out.insert(out.end(), walk.begin(), walk.end());
    // Uses the length of the walk itself, which keeps the two lists equally long; frame i of one
    // must describe frame i of the other.
    map_of.insert(map_of.end(), walk.size(), m);
  }
  return out;
}

// frames/frame_NNNNN.png rendered from the logic map, and truth.csv.
void write_recording(const Options& o) {
  std::vector<WorldMap> maps;
  std::vector<int> map_of;
  std::vector<mmt::sample::TruthFrame> truth;
  if (o.layers) {
    // This order fixes the indices that layered_recording uses: 0 is the overworld, 1 the
    // underground.
    for (const char* id : {"overworld", "underground"})
      maps.push_back(read_world_map(o.dir / id / "logic.png", id));
    truth = layered_recording(o, maps, map_of);
  } else {
    maps.push_back(read_world_map(o.dir / "logic.png", "main"));
    // The walk is planned for the largest scale the drift can reach. With scale 1, drift 0.2 and
    // zoom 1.5 the step is 8.4 and the reach 468 map pixels.
    truth = recording(maps[0].mask, o.frames, o.turning, o.teleport, o.seed,
                      o.style.map_per_pixel * (1.0 + o.scale_drift), std::max(1.0, o.zoom_factor));
  }
  if (o.scale_drift > 0 || o.flat_frames > 0)
    mmt::sample::degrade_walk(truth, o.scale_drift, o.flat_frames, o.seed);
  mmt::sample::swing_camera(truth, o.swing_deg, o.seed);
  mmt::sample::zoom_in_steps(truth, o.zoom_factor, o.seed);
  // Done after drift, swing and zoom, so the halted frames repeat one finished pose; inserted
  // earlier, they would go through those changes as well. With 100 frames and a halt of 20, frames
  // 50 to 69 are copies and the original follows as frame 70.
  if (o.stand_frames > 0) {
    const auto halfway = static_cast<std::ptrdiff_t>(truth.size() / 2);
    const auto here = truth[static_cast<std::size_t>(halfway)];
    truth.insert(truth.begin() + halfway, static_cast<std::size_t>(o.stand_frames), here);
    // Filled only for a layered world. There the list has to grow at the same place as the poses,
    // or later frames would be drawn from the wrong map.
    if (!map_of.empty())
      map_of.insert(map_of.begin() + halfway, static_cast<std::size_t>(o.stand_frames),
                    map_of[static_cast<std::size_t>(halfway)]);
  }
  // With a single map the list is still empty, and this sets every frame to map 0.
  map_of.resize(truth.size(), 0);
  // Placed once per map before any frame is drawn, so the markers stay where they are in the world
  // from frame to frame. Seed 7 gives 55433 for the first map and 55434 for the second; unsigned
  // arithmetic wraps for large seeds, which is well defined.
  for (std::size_t k = 0; k < maps.size(); ++k)
    maps[k].icons = mmt::sample::scatter_icons(maps[k].bgr.size(), o.icons_per_megapixel,
                                               o.seed * 7919u + static_cast<unsigned>(k));
  // A copy, because the options are read-only here and the icons change with the map.
  mmt::sample::MinimapStyle style = o.style;
  // Comes before the writing below, since neither imwrite nor ofstream creates folders.
  std::filesystem::create_directories(o.dir / "frames");
  std::ofstream csv(o.dir / "truth.csv");
  csv << "frame,x,y,heading,kind,map\n";
  for (std::size_t i = 0; i < truth.size(); ++i) {
    const auto& t = truth[i];
    const WorldMap& m = maps[static_cast<std::size_t>(map_of[i])];
    style.icons = m.icons;
    // The last argument differs for every frame, so frames of a halt do not share it although
    // their pose is the same. It does not depend on --seed.
    const cv::Mat img = mmt::sample::render_frame(m.bgr, t, style, static_cast<unsigned>(i + 1));
    char name[32];
    // Zero padding keeps the names in order up to frame 99999; larger numbers just get longer.
    // Even 20 digits need 31 bytes with the closing zero, so the name fits the buffer.
    std::snprintf(name, sizeof name, "frame_%05zu.png", i);
    cv::imwrite((o.dir / "frames" / name).string(), img);
    // The row number equals the number in the file name. Streams print six significant digits by
    // default, so 1234.567 is written as 1234.57.
    csv << i << ',' << t.pos.x << ',' << t.pos.y << ',' << t.heading << ','
        << mmt::sample::kind_name(t.kind) << ',' << m.id << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first because parse_args may already print the help or an error.
  mmt::prepare_console_output();
  Options opt;
  // Help shown (-1) becomes exit status 0, a wrong command line keeps its 2, and only 0 goes on to
  // write files.
  if (const int rc = parse_args(argc, argv, opt); rc != 0) return rc < 0 ? 0 : rc;
  try {
    // Must come before the recording, which opens the logic maps this step leaves in the folder.
    write_maps_and_settings(opt);
    if (opt.frames > 0) write_recording(opt);
  } catch (const std::exception& e) {
    std::cerr << "minimap-sample-data: " << e.what() << "\n";
    return 1;
  }
  std::printf("minimap-sample-data: wrote %s\n", opt.dir.string().c_str());
  return 0;
}
