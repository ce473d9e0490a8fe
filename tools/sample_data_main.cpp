// minimap-sample-data: writes the sample logic and display maps derived from
// the bundled world map, and a settings file that points the tools at them.

#include <getopt.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "sample_maps.h"

int main(int argc, char** argv) {
  int width = 4096, height = 3072;
  static const option longopts[] = {{"size", required_argument, nullptr, 's'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "h", longopts, nullptr)) != -1) {
    if (c == 's') {
      if (std::sscanf(optarg, "%dx%d", &width, &height) != 2 || width < 64 || height < 64 ||
          width > 32768 || height > 32768) {
        std::fprintf(stderr, "minimap-sample-data: --size wants WIDTHxHEIGHT, each 64 to 32768\n");
        return 2;
      }
    } else if (c == 'h') {
      std::printf("usage: minimap-sample-data DIR [--size WIDTHxHEIGHT]\n\n"
                  "Writes DIR/logic.png, DIR/display.png and DIR/settings.json (default size 4096x3072).\n");
      return 0;
    } else {
      return 2;
    }
  }
  if (optind + 1 != argc) {
    std::fprintf(stderr, "usage: minimap-sample-data DIR [--size WIDTHxHEIGHT]\n");
    return 2;
  }
  std::filesystem::path dir = argv[optind];
  try {
    mmt::sample::write_sample_maps(dir, cv::Size(width, height));
    nlohmann::json settings = {{"LOGIC_MAP_PATH", "logic.png"},
                               {"DISPLAY_MAP_PATH", "display.png"},
                               {"SIFT_ANCHORS_AUTO_NAME", false},
                               {"SIFT_ANCHORS_PATH", "sift_anchors_logic.npz"}};
    std::ofstream(dir / "settings.json") << settings.dump(2) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "minimap-sample-data: " << e.what() << "\n";
    return 1;
  }
  std::printf("minimap-sample-data: wrote %s/{logic.png,display.png,settings.json}\n",
              dir.string().c_str());
  return 0;
}
