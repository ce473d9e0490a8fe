// The tracker window's picture as plain images: searching screen, crop and
// marker at the map's corner and edges, the FPS label.

#include "core/display/map_view.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "core/settings/window_geometry.h"

namespace mmt {
namespace {

// A display map whose pixels tell where they come from: blue = x / 8,
// green = y / 8 (so crops can be recognised after scaling).
cv::Mat coded_map(int w, int h) {
  cv::Mat m(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m.at<cv::Vec3b>(y, x) = cv::Vec3b(x / 8 % 256, y / 8 % 256, 60);
  return m;
}

ViewOptions view_settings(int view_size = 400, int half = 400) {
  Settings s = shipped_settings("/nonexistent/out");
  s.set("VIEW_SIZE", std::int64_t{view_size});
  s.set("VIEW_MAP_HALF_SIZE", std::int64_t{half});
  s.set("SIFT_SHOW_FPS", true);
  return ViewOptions::from_settings(s);
}

const cv::Vec3b kRed(0, 0, 255), kWhite(255, 255, 255), kYellow(0, 255, 255),
    kDarkYellow(0, 150, 150);

// Where the marker's inner disc is: the centroid of the pixels of its colour.
cv::Point2d centroid_of(const cv::Mat& view, cv::Vec3b colour, int* count = nullptr) {
  cv::Mat hit;
  cv::inRange(view, cv::Scalar(colour), cv::Scalar(colour), hit);
  const cv::Moments m = cv::moments(hit, true);
  if (count) *count = static_cast<int>(m.m00);
  return m.m00 > 0 ? cv::Point2d(m.m10 / m.m00, m.m01 / m.m00) : cv::Point2d(-1, -1);
}

TEST(MapView, NoPositionIsTheSearchingScreen) {
  const ViewOptions s = view_settings();
  const cv::Mat map = coded_map(2000, 1500);
  for (auto [x, y] : {std::pair<std::optional<double>, std::optional<double>>{std::nullopt, 5.0},
                      {5.0, std::nullopt},
                      {std::nullopt, std::nullopt}}) {
    const cv::Mat v = _compose_display_view(s, map, x, y, false);
    ASSERT_EQ(v.size(), cv::Size(400, 400));
    int yellow = 0;
    const cv::Point2d c = centroid_of(v, kYellow, &yellow);
    EXPECT_GT(yellow, 200);     // the text
    EXPECT_NEAR(c.y, 192, 10);  // on the baseline at y 200
    EXPECT_EQ(cv::countNonZero(v.reshape(1).colRange(0, 60 * 3)), 0) << "left of the text is black";
  }
}

struct MarkerCase {
  const char* name;
  double x, y;
  bool inertial;
  cv::Point centre;  // expected marker centre in view pixels
  int r_in;          // expected inner radius
};

void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

class Marker : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(Marker, SitsWhereThePositionFallsWithRadiiFromTheLargerCropSide) {
  const MarkerCase c = GetParam();
  const cv::Mat v =
      _compose_display_view(view_settings(), coded_map(2000, 1500), c.x, c.y, c.inertial);
  int disc = 0;
  const cv::Point2d at = centroid_of(v, c.inertial ? kYellow : kRed, &disc);
  // Clipped at an edge, the disc is partly outside the view: compare where visible.
  if (c.centre.x > 0 && c.centre.y > 0 && c.centre.x < 399 && c.centre.y < 399) {
    EXPECT_NEAR(at.x, c.centre.x, 0.6);
    EXPECT_NEAR(at.y, c.centre.y, 0.6);
    const double area = CV_PI * c.r_in * c.r_in;
    EXPECT_NEAR(disc, area, area * 0.35);
  } else {
    EXPECT_GT(disc, 0);
    EXPECT_LE(std::abs(at.x - c.centre.x), c.r_in);
    EXPECT_LE(std::abs(at.y - c.centre.y), c.r_in);
  }
  int ring = 0;
  centroid_of(v, c.inertial ? kDarkYellow : kWhite, &ring);
  EXPECT_GT(ring, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Marker,
    ::testing::Values(
        // 800 x 800 crop at half scale: radii 5 and 6.
        MarkerCase{"fix_in_the_middle", 1000, 700, false, {200, 200}, 5},
        MarkerCase{"inertial_in_the_middle", 1000, 700, true, {200, 200}, 5},
        // The top-left corner: crop [0, 400) x [0, 400) at scale 1, radii 10 and 12.
        MarkerCase{"top_left_corner", 0, 0, false, {0, 0}, 10},
        // 410 x 800 at the right edge: stretched sideways; radii from the taller side.
        MarkerCase{"right_edge", 1990, 700, false, {390, 200}, 5},
        // An offset that scales to 400 is clamped to 399.
        MarkerCase{"bottom_right_corner", 1999.9, 1499.9, false, {399, 399}, 10}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(MapView, TheCropFollowsTheRoundedPositionHalfToEven) {
  const ViewOptions s = view_settings(400, 200);  // 1:1, crop 400 x 400
  const cv::Mat map = coded_map(2000, 1500);
  // 1010.5 rounds to 1010 (even), 1011.5 to 1012: the crop starts at 810 and 812.
  const cv::Mat a = _compose_display_view(s, map, 1010.5, 700, false);
  const cv::Mat b = _compose_display_view(s, map, 1011.5, 700, false);
  EXPECT_EQ(a.at<cv::Vec3b>(50, 40)[0], map.at<cv::Vec3b>(550, 850)[0]);
  EXPECT_EQ(b.at<cv::Vec3b>(50, 38)[0], map.at<cv::Vec3b>(550, 850)[0]);
}

TEST(MapView, HalfSizeBelowHalfTheViewIsRaisedToIt) {
  const cv::Mat map = coded_map(2000, 1500);
  const cv::Mat raised = _compose_display_view(view_settings(400, 50), map, 1000, 700, false);
  const cv::Mat one_to_one = _compose_display_view(view_settings(400, 200), map, 1000, 700, false);
  EXPECT_EQ(cv::norm(raised, one_to_one, cv::NORM_INF), 0.0);
}

TEST(MapView, APositionOffTheMapIsAllBlack) {
  const cv::Mat v = _compose_display_view(view_settings(), coded_map(500, 500), 5000, 5000, false);
  EXPECT_EQ(cv::countNonZero(v.reshape(1)), 0);
}

// The view beyond the classic one: any size, zoomed, turned with the heading,
// the marker at the centre. A grey map with one green blob at a known
// offset from the player shows where the view puts map points.
class ViewBeyondClassic : public ::testing::Test {
 protected:
  static constexpr int kPx = 2000, kPy = 1500;  // the player, map px
  ViewBeyondClassic() : map_(3000, 2400, CV_8UC3, cv::Scalar(90, 90, 90)), pyramid_(map_) {
    cv::circle(map_, {kPx + 120, kPy}, 14, cv::Scalar(0, 255, 0), cv::FILLED);  // east of it
  }
  cv::Mat view(ViewLayout l, ViewMarker m = {}) {
    if (!m.at) m.at = cv::Point2d(kPx, kPy);
    return compose_view(o_, pyramid_, l, m);
  }
  static cv::Point2d blob(const cv::Mat& v) {
    cv::Mat hit;
    cv::inRange(v, cv::Scalar(0, 200, 0), cv::Scalar(60, 255, 60), hit);
    const cv::Moments m = cv::moments(hit, true);
    return m.m00 > 0 ? cv::Point2d(m.m10 / m.m00, m.m01 / m.m00) : cv::Point2d(-1, -1);
  }
  // Red or white (the marker's colours) within a pixel of `p`.
  static bool marker_near(const cv::Mat& v, cv::Point2d p) {
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const cv::Vec3b px = v.at<cv::Vec3b>(cvRound(p.y) + dy, cvRound(p.x) + dx);
        if (px[2] > 200 && px[1] < 80) return true;                  // red
        if (px[0] > 200 && px[1] > 200 && px[2] > 200) return true;  // white
      }
    return false;
  }
  ViewOptions o_ = view_settings();
  cv::Mat map_;
  DisplayPyramid pyramid_;
};

TEST_F(ViewBeyondClassic, TheSetSizeNorthUpUnzoomedIsTheClassicViewExactly) {
  const ViewLayout classic = initial_layout(o_);
  EXPECT_TRUE(is_classic_view(o_, classic));
  const cv::Mat a = view(classic, {cv::Point2d(10.5, 11.5), true});
  const cv::Mat b = _compose_display_view(o_, map_, 10.5, 11.5, true);
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
  ViewOptions status = o_;
  status.status = true;
  EXPECT_FALSE(is_classic_view(status, classic));
}

TEST_F(ViewBeyondClassic, AnySizeAndZoomKeepsTheMarkerCentredAndTheScale) {
  struct Case {
    cv::Size size;
    double zoom;
    double blob_dx;  // view px east of the centre: 120 map px at this scale
  };
  const Case cases[] = {
      {{700, 650}, 1.0, 60.0},  // 2 map px per view px, as the classic view
      {{320, 250}, 2.0, 120.0},
      {{400, 300}, 0.5, 30.0},   // from the coarser level
      {{400, 300}, 0.25, 15.0},  // coarser still
  };
  for (const Case& c : cases) {
    const cv::Mat v = view({c.size, c.zoom, ViewMode::north_up});
    ASSERT_EQ(v.size(), c.size);
    const cv::Point2d centre(c.size.width / 2.0, c.size.height / 2.0);
    EXPECT_LE(cv::norm(centroid_of(v, kRed) - centre), 1.0) << c.size << " zoom " << c.zoom;
    const cv::Point2d b = blob(v);
    EXPECT_NEAR(b.x - centre.x, c.blob_dx, 1.5) << c.size << " zoom " << c.zoom;
    EXPECT_NEAR(b.y - centre.y, 0.0, 1.5) << c.size << " zoom " << c.zoom;
  }
}

TEST_F(ViewBeyondClassic, AtTheMapsCornerTheOutsideIsBackgroundAndTheMarkerStaysCentred) {
  const cv::Mat v = view({{300, 300}, 1.0, ViewMode::north_up}, {cv::Point2d(0, 0)});
  EXPECT_LE(cv::norm(centroid_of(v, kRed) - cv::Point2d(150, 150)), 1.0);
  EXPECT_EQ(v.at<cv::Vec3b>(20, 20), cv::Vec3b(0x2b, 0x2b, 0x2b));  // off the map
  EXPECT_EQ(v.at<cv::Vec3b>(280, 280), cv::Vec3b(90, 90, 90));      // on it
}

TEST_F(ViewBeyondClassic, HeadingUpTurnsTheMinimapsUpToTheTopAndTheArrowPointsUp) {
  ViewMarker m;
  m.heading = 90.0;  // the minimap's up is the map's east, where the blob is
  const cv::Mat v = view({{400, 400}, 1.0, ViewMode::heading_up}, m);
  const cv::Point2d b = blob(v);
  EXPECT_NEAR(b.x, 200.0, 1.5);
  EXPECT_NEAR(b.y, 200.0 - 60.0, 1.5);
  // The arrow's red is ahead of the centre, not behind it.
  const cv::Point2d tip = centroid_of(v, kRed);
  EXPECT_LT(tip.y, 200.0);
  EXPECT_NEAR(tip.x, 200.0, 1.0);
}

TEST_F(ViewBeyondClassic, NorthUpWithTheArrowPointsItAlongTheHeading) {
  o_.arrow = true;
  for (const double heading : {0.0, 90.0, -135.0}) {
    ViewMarker m;
    m.heading = heading;
    const cv::Mat v = view({{400, 400}, 1.0, ViewMode::north_up}, m);
    // The arrow is about ten pixels long: marker colours ahead, map behind.
    const double g = heading * CV_PI / 180.0;
    const cv::Point2d d(std::sin(g), -std::cos(g)), c(200, 200);
    EXPECT_TRUE(marker_near(v, c + 8.0 * d)) << heading;
    EXPECT_FALSE(marker_near(v, c - 8.0 * d)) << heading;
    EXPECT_NEAR(blob(v).y, 200.0, 1.5) << "north-up: the map is not turned";
  }
}

// The markers' placement follows the picture: the blob's map point lands on
// the blob in every kind of view.
TEST_F(ViewBeyondClassic, MapToViewPutsAMapPointWhereTheViewShowsIt) {
  ViewMarker m;
  m.at = cv::Point2d(kPx, kPy);
  m.heading = 90.0;
  const ViewLayout layouts[] = {
      initial_layout(o_),
      {{700, 650}, 1.0, ViewMode::north_up},
      {{400, 300}, 0.5, ViewMode::north_up},
      {{400, 400}, 1.3, ViewMode::heading_up},
  };
  for (const ViewLayout& l : layouts) {
    const cv::Mat v = view(l, m);
    const cv::Matx23d t = map_to_view(o_, l, m, map_.size());
    const cv::Point2d p(t(0, 0) * (kPx + 120) + t(0, 1) * kPy + t(0, 2),
                        t(1, 0) * (kPx + 120) + t(1, 1) * kPy + t(1, 2));
    EXPECT_LE(cv::norm(p - blob(v)), 1.5) << l.size << " zoom " << l.zoom;
  }
  // The classic view at the map's corner: clipped and stretched, as drawn.
  m.at = cv::Point2d(30, 40);
  cv::circle(map_, {230, 140}, 10, cv::Scalar(0, 255, 0), cv::FILLED);
  const cv::Mat v = view(initial_layout(o_), m);
  const cv::Matx23d t = map_to_view(o_, initial_layout(o_), m, map_.size());
  EXPECT_LE(cv::norm(cv::Point2d(t(0, 0) * 230 + t(0, 2), t(1, 1) * 140 + t(1, 2)) - blob(v)), 1.5);
}

TEST_F(ViewBeyondClassic, WithTheStatusLineTheMarkerColourSaysTheState) {
  o_.status = true;
  const struct {
    TrackState state;
    bool inertial;
    cv::Vec3b inner;
  } cases[] = {
      {TrackState::tracking, false, kRed},
      {TrackState::held, true, kYellow},
      {TrackState::relocating, true, cv::Vec3b(255, 180, 40)},
      {TrackState::ambiguous, true, cv::Vec3b(220, 120, 210)},
  };
  for (const auto& c : cases) {
    ViewMarker m;
    m.state = c.state;
    m.inertial = c.inertial;
    const cv::Mat v = view(initial_layout(o_), m);
    EXPECT_EQ(v.at<cv::Vec3b>(200, 200), c.inner) << track_state_name(c.state);
  }
}

TEST(FpsLabel, TextAboveAFifteenthOtherwiseDashes) {
  struct Case {
    double fps;
    const char* text;
  };
  for (const Case& c : {Case{0.0, "FPS ---"}, Case{0.15, "FPS ---"}, Case{0.16, "FPS 0.2"},
                        Case{9.87, "FPS 9.9"}, Case{30.0, "FPS 30.0"}})
    EXPECT_EQ(fps_label_text(c.fps), c.text) << c.fps;
}

TEST(FpsLabel, SitsSixPixelsFromTheTopRightAndCanBeOff) {
  ViewOptions o = view_settings();
  cv::Mat v = cv::Mat::zeros(400, 400, CV_8UC3);
  _overlay_fps_on(o, v, 12.34);
  cv::Mat lit;
  cv::cvtColor(v, lit, cv::COLOR_BGR2GRAY);
  const cv::Rect box = cv::boundingRect(lit > 0);
  EXPECT_NEAR(box.x + box.width, 400 - 6, 2);  // right end 6 px from the edge
  EXPECT_NEAR(box.y, 6, 2);                    // top 6 px from the top
  EXPECT_LT(box.height, 25);

  o.show_fps = false;
  cv::Mat untouched = cv::Mat::zeros(400, 400, CV_8UC3);
  _overlay_fps_on(o, untouched, 12.34);
  EXPECT_EQ(cv::countNonZero(untouched.reshape(1)), 0);
}

TEST(WindowGeometry, ParsesSizeAndSignedOffsets) {
  EXPECT_EQ(parse_window_geometry("400x400+1500+100"), (WindowGeometry{400, 400, 1500, 100}));
  EXPECT_EQ(parse_window_geometry("300x200-10+-5"), (WindowGeometry{300, 200, -10, -5}));
  for (const char* bad :
       {"", "400x400", "400x400+1", "0x400+1+1", "x400+1+1", "400x400+1+1 ", "400*400+1+1",
        // Sizes that would cost gigabytes, offsets that wrap on X11.
        "30000x30000+0+0", "8193x400+0+0", "31x400+0+0", "400x400+66056+0", "400x400+0-40000"})
    EXPECT_FALSE(parse_window_geometry(bad)) << bad;
  EXPECT_TRUE(parse_window_geometry("8192x32+-32768+32767"));
  // What is written is read back.
  for (const WindowGeometry g : {WindowGeometry{400, 400, 1500, 100}, {300, 200, -10, -5}})
    EXPECT_EQ(parse_window_geometry(window_geometry_text(g)), g) << window_geometry_text(g);
  EXPECT_EQ(window_geometry_text({300, 200, -10, 0}), "300x200-10+0");
}

struct PlaceCase {
  const char* name;
  WindowGeometry wanted, placed;
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class WindowPlacement : public ::testing::TestWithParam<PlaceCase> {};

// Two monitors side by side; the primary is the right one, 1366 x 768.
TEST_P(WindowPlacement, KeepsTheWindowOnAScreen) {
  const std::vector<ScreenArea> screens = {{0, 0, 1920, 1080}, {1920, 0, 1366, 768}};
  EXPECT_EQ(place_on_screens(GetParam().wanted, screens, screens[1]), GetParam().placed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowPlacement,
    ::testing::Values(
        PlaceCase{"on the left screen", {400, 400, 1500, 100}, {400, 400, 1500, 100}},
        PlaceCase{"on the right screen", {400, 400, 2500, 300}, {400, 400, 2500, 300}},
        PlaceCase{"a corner showing: moved wholly onto that screen",
                  {400, 400, -368, -368},
                  {400, 400, 0, 0}},
        PlaceCase{"half off the right screen's edge", {400, 400, 3100, 600}, {400, 400, 2886, 368}},
        PlaceCase{"less than a corner showing", {400, 400, -380, 0}, {400, 400, 2866, 100}},
        PlaceCase{"below every screen", {400, 400, 100, 1200}, {400, 400, 2866, 100}},
        PlaceCase{"larger than its screen", {3000, 2000, 2000, 0}, {1366, 768, 1920, 0}},
        PlaceCase{"larger and off screen", {8000, 8000, 9000, 9000}, {1366, 768, 1920, 0}}));

}  // namespace
}  // namespace mmt
