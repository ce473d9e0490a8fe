#include "tracker_fixture.h"

#include <iostream>

#include <opencv2/imgproc.hpp>

#include "map_mask.h"

namespace mmt::test {

MapFixture::MapFixture(const cv::Mat& logic_bgr, const cv::Mat& region_mask)
    : settings(shipped_settings("/nonexistent/out")) {
  maps.logic_map_bgr = logic_bgr;
  maps._region_mask =
      region_mask.empty() ? cv::Mat(logic_bgr.size(), CV_8U, cv::Scalar(255)) : region_mask;
  maps.map_height = logic_bgr.rows;
  maps.map_width = logic_bgr.cols;
  maps.display_map_bgr = logic_bgr;
  maps.clahe = cv::createCLAHE(3.0, cv::Size(8, 8));
  cv::Mat gray;
  cv::cvtColor(logic_bgr, gray, cv::COLOR_BGR2GRAY);
  maps.clahe->apply(gray, maps.logic_map_gray);
  maps.logic_map_tpl = _build_template_feature_image(maps.logic_map_gray);
  _create_sift_map(settings)->detectAndCompute(maps.logic_map_gray, maps._region_mask,
                                               anchors.kp_big, anchors.des_big);
  anchors._kp_xy = anchor_positions(anchors.kp_big);
}

std::unique_ptr<Tracker> make_tracker(const MapFixture& fx,
                                      std::shared_ptr<std::deque<cv::Mat>> frames,
                                      std::ostream& log) {
  const MinimapRegion region{0, 0, 150, 150};
  return std::make_unique<Tracker>(
      fx.settings, fx.maps, fx.anchors, region,
      [frames] { return std::make_unique<ScriptedCapture>(frames); }, log);
}

}  // namespace mmt::test
