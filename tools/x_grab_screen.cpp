// x-grab-screen LEFT TOP WIDTH HEIGHT FILE: saves that rectangle of the screen
// as the tracker's own capture sees it (a compositor's picture where one
// runs). The tests read what the screen shows with it. Exit status 0 when the
// file was written, 1 otherwise.

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "platform/screen_capture.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: x-grab-screen LEFT TOP WIDTH HEIGHT FILE\n";
    return 2;
  }
  try {
    mmt::init_screen_capture();
    const mmt::MinimapRegion r{std::stoi(argv[2]), std::stoi(argv[1]), std::stoi(argv[3]),
                               std::stoi(argv[4])};
    cv::Mat shot = mmt::open_screen_capture()->grab(r);
    cv::cvtColor(shot, shot, cv::COLOR_BGRA2BGR);
    if (!cv::imwrite(argv[5], shot)) {
      std::cerr << "x-grab-screen: cannot write " << argv[5] << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "x-grab-screen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
