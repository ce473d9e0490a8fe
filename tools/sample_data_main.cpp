// minimap-sample-data: writes the sample logic and display maps derived from
// the bundled world map, a settings file that points the tools at them, and
// optionally a recorded walk (minimap frames with their true positions).

#include <getopt.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "minimap_render.h"
#include "sample_maps.h"

namespace {

void usage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: minimap-sample-data DIR [--size WIDTHxHEIGHT] [--walk FRAMES] [--turning]\n"
      "                           [--teleport] [--seed N]\n\n"
      "Writes DIR/logic.png, DIR/display.png and DIR/settings.json (default size\n"
      "4096x3072). With --walk, also DIR/frames/*.png, a recorded walk of FRAMES minimap\n"
      "frames, and DIR/truth.csv with the true position of each frame (--turning: the\n"
      "minimap turns with the player; --teleport: black frames, then a jump elsewhere).\n");
}

// A walk with, optionally, a loading screen halfway and a jump to another walk.
std::vector<mmt::sample::TruthFrame> recording(const cv::Mat& mask, int frames, bool turning,
                                               bool teleport, unsigned seed, double map_per_pixel) {
  using mmt::sample::FrameKind;
  auto first =
      mmt::sample::walk(mask, frames, 7.0 * map_per_pixel, 260.0 * map_per_pixel, turning, seed);
  if (!teleport) return first;
  auto second = mmt::sample::walk(mask, frames, 7.0 * map_per_pixel, 260.0 * map_per_pixel, turning,
                                  seed + 1);
  std::vector<mmt::sample::TruthFrame> out(first.begin(), first.begin() + frames / 2);
  for (int i = 0; i < 6; ++i) out.push_back({out.back().pos, 0.0, FrameKind::Black});
  out.insert(out.end(), second.begin(), second.begin() + (frames - frames / 2));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int width = 4096, height = 3072, frames = 0;
  bool turning = false, teleport = false;
  unsigned seed = 7;
  double map_per_pixel = 1.0;
  static const option longopts[] = {
      {"size", required_argument, nullptr, 's'}, {"walk", required_argument, nullptr, 'w'},
      {"turning", no_argument, nullptr, 't'},    {"teleport", no_argument, nullptr, 'p'},
      {"seed", required_argument, nullptr, 'r'}, {"scale", required_argument, nullptr, 'k'},
      {"help", no_argument, nullptr, 'h'},       {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "h", longopts, nullptr)) != -1) {
    switch (c) {
      case 's':
        if (std::sscanf(optarg, "%dx%d", &width, &height) != 2 || width < 64 || height < 64 ||
            width > 32768 || height > 32768) {
          std::fprintf(stderr,
                       "minimap-sample-data: --size wants WIDTHxHEIGHT, each 64 to 32768\n");
          return 2;
        }
        break;
      case 'w':
        frames = std::atoi(optarg);
        if (frames < 1 || frames > 1000000) {
          std::fprintf(stderr, "minimap-sample-data: --walk wants 1 to 1000000 frames\n");
          return 2;
        }
        break;
      case 't':
        turning = true;
        break;
      case 'p':
        teleport = true;
        break;
      case 'k':
        map_per_pixel = std::atof(optarg);
        if (!(map_per_pixel >= 0.25 && map_per_pixel <= 8.0)) {
          std::fprintf(
              stderr,
              "minimap-sample-data: --scale wants 0.25 to 8 map pixels per minimap pixel\n");
          return 2;
        }
        break;
      case 'r':
        seed = static_cast<unsigned>(std::strtoul(optarg, nullptr, 10));
        break;
      case 'h':
        usage(stdout);
        return 0;
      default:
        usage(stderr);
        return 2;
    }
  }
  if (optind + 1 != argc) {
    usage(stderr);
    return 2;
  }
  const std::filesystem::path dir = argv[optind];
  try {
    if (!std::filesystem::exists(dir / "logic.png") ||
        cv::imread((dir / "logic.png").string(), cv::IMREAD_REDUCED_GRAYSCALE_8).empty()) {
      mmt::sample::write_sample_maps(dir, cv::Size(width, height));
    }
    nlohmann::json settings = {{"LOGIC_MAP_PATH", "logic.png"},
                               {"DISPLAY_MAP_PATH", "display.png"},
                               {"SIFT_ANCHORS_AUTO_NAME", false},
                               {"SIFT_ANCHORS_PATH", "sift_anchors_logic.npz"}};
    std::ofstream(dir / "settings.json") << settings.dump(2) << "\n";

    if (frames > 0) {
      cv::Mat logic = cv::imread((dir / "logic.png").string(), cv::IMREAD_UNCHANGED);
      std::vector<cv::Mat> ch;
      cv::split(logic, ch);
      cv::Mat mask = ch.size() == 4 ? ch[3] > 16 : cv::Mat(logic.size(), CV_8U, cv::Scalar(255));
      cv::Mat bgr = logic;
      if (logic.channels() == 4) cv::cvtColor(logic, bgr, cv::COLOR_BGRA2BGR);
      const auto truth = recording(mask, frames, turning, teleport, seed, map_per_pixel);
      std::filesystem::create_directories(dir / "frames");
      std::ofstream csv(dir / "truth.csv");
      csv << "frame,x,y,heading,kind\n";
      mmt::sample::MinimapStyle style;
      style.map_per_pixel = map_per_pixel;
      for (std::size_t i = 0; i < truth.size(); ++i) {
        const auto& t = truth[i];
        cv::Mat img = t.kind == mmt::sample::FrameKind::Black
                          ? cv::Mat(style.size, style.size, CV_8UC3, cv::Scalar(0, 0, 0))
                          : mmt::sample::render_minimap(bgr, t.pos, t.heading, style,
                                                        static_cast<unsigned>(i + 1));
        char name[32];
        std::snprintf(name, sizeof name, "frame_%05zu.png", i);
        cv::imwrite((dir / "frames" / name).string(), img);
        csv << i << ',' << t.pos.x << ',' << t.pos.y << ',' << t.heading << ','
            << (t.kind == mmt::sample::FrameKind::Black ? "black" : "normal") << '\n';
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "minimap-sample-data: " << e.what() << "\n";
    return 1;
  }
  std::printf("minimap-sample-data: wrote %s\n", dir.string().c_str());
  return 0;
}
