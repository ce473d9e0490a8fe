#pragma once

// Screenshots of a game with its minimap somewhere on the screen, for the
// minimap finder's tests and benchmarks: a busy 3D scene (terrain no map
// shows, panels with text) and a round or square minimap, optionally in a
// dark surround with a frame line a few pixels outside it, as games draw one.

#include <opencv2/core.hpp>

namespace mmt::sample {

// A game's screen without a minimap.
cv::Mat game_screen(cv::Size size, unsigned seed);

struct MinimapOnScreen {
  cv::Point at;        // the minimap's top left on the screen
  int side = 150;      // its side on the screen
  cv::Point2d centre;  // the map point at its middle
  double scale = 1.0;  // map pixels per screen pixel
  double heading = 0.0;
  bool square = false;  // a square minimap cut from a bigger round one
  int frame = 0;        // a frame line this many pixels outside it (0: none)
};

// `screen` with the minimap of `logic_bgr` drawn in as `m` says.
void draw_minimap_on(cv::Mat& screen, const cv::Mat& logic_bgr, const MinimapOnScreen& m);

}  // namespace mmt::sample
