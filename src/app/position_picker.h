#pragma once

// "Set the position by hand": the display map scaled to fit a large window;
// a click says where the player is (map pixels). The tracker takes it as a
// hint that the next frames must confirm, never as a fix by itself.

#include <functional>
#include <optional>

#include <opencv2/core.hpp>

class QWidget;

namespace mmt {

// Shows the window (owned by `parent`, deleted when closed) with the map
// and, when known, the current position marked; later calls `on_pick` with
// the clicked map point. Escape or closing picks nothing.
void pick_map_position(QWidget* parent, const cv::Mat& display_bgr,
                       std::optional<cv::Point2d> current,
                       std::function<void(cv::Point2d)> on_pick);

}  // namespace mmt
