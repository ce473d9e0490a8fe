/*
 * Checks how a map is read from disk into images and a region mask, and how the template feature
 * image is computed from its grey version. The tests write small images with known pixels into a
 * temporary folder, point settings at them, and run either the logic map and mask step alone or
 * the whole pair load. In the whole load the logic map comes first, then the external mask, then
 * the display map, so a test for a later failure must first make the earlier files good. Messages
 * and progress lines are compared as text, which makes their wording part of what is tested.
 */
#include "core/map/map_mask.h"
#include "core/errors.h"
#include "core/map/anchor_cache.h"

#include <gtest/gtest.h>

#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/map/map_data.h"
#include "core/os/image_file.h"
#include "test_support.h"

namespace mmt {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// Runs a full load and turns its outcome into a string: the message of the StartupError, or an
// empty string when the load succeeds. The progress text is dropped. An exception of another type
// is not caught here and fails the calling test.
std::string startup_error(const Settings& s) {
  try {
    std::ostringstream out;
    load_map_pair(s, out);
  } catch (const StartupError& e) {
    return e.what();
  }
  return "";
}

// A picture of one colour and one alpha, so the whole mask made from it is either in or out.
cv::Mat bgra_with_alpha(cv::Size size, int alpha) {
  return cv::Mat(size, CV_8UC4, cv::Scalar(40, 80, 120, alpha));
}

// ---- alpha and external mask -------------------------------------------------

struct ThresholdCase {
  int threshold;
  int alpha;
  bool inside;
};
// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter of a
// failing case; without it the struct would be printed as raw bytes.
void PrintTo(const ThresholdCase& c, std::ostream* os) {
  *os << "threshold " << c.threshold << ", alpha " << c.alpha;
}

class AlphaThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(AlphaThreshold, OnlyAlphaStrictlyAboveTheThresholdIsMapArea) {
  const auto& c = GetParam();
  TempDir dir;
  test::write_image(dir / "logic.png", bgra_with_alpha({16, 12}, c.alpha));
  Settings s = test::settings_in(dir.path());
  s.set("SIFT_MASK_ALPHA_THRESHOLD", std::int64_t{c.threshold});
  // No shrink, so the count below depends on the threshold alone.
  s.set("SIFT_MASK_EDGE_SHRINK", std::int64_t{0});
  auto [bgr, mask] = load_logic_bgr_and_region_mask(s);
  EXPECT_EQ(bgr.type(), CV_8UC3);
  EXPECT_EQ(cv::countNonZero(mask), c.inside ? 16 * 12 : 0);
}

// The pairs sit on both sides of the limit: with threshold 16, alpha 16 is out and 17 is in. The
// ends are covered too: -1 lets even alpha 0 in, and 255 lets nothing in because no 8-bit alpha is
// above it.
INSTANTIATE_TEST_SUITE_P(Cases, AlphaThreshold,
                         ::testing::Values(ThresholdCase{16, 16, false},
                                           ThresholdCase{16, 17, true},
                                           ThresholdCase{16, 15, false}, ThresholdCase{0, 1, true},
                                           ThresholdCase{0, 0, false}, ThresholdCase{-1, 0, true},
                                           ThresholdCase{255, 255, false}));

TEST(ExternalMask, ValueAbove127IsInAndAlphaAndMaskMustBothAgree) {
  TempDir dir;
  // Alpha: left half 255, right half 0.
  cv::Mat logic = bgra_with_alpha({4, 2}, 255);
  // Rect takes x, y, width, height, so this clears columns 2 and 3 on both rows.
  logic(cv::Rect(2, 0, 2, 2)).setTo(cv::Scalar(40, 80, 120, 0));
  test::write_image(dir / "logic.png", logic);
  // External mask columns: 127, 128, 200, 255 on both rows.
  cv::Mat ext = (cv::Mat_<uchar>(2, 4) << 127, 128, 200, 255, 127, 128, 200, 255);
  test::write_image(dir / "mask.png", ext);
  Settings s = test::settings_in(dir.path());
  s.set("LOGIC_MAP_MASK_PATH", (dir / "mask.png").string());
  s.set("SIFT_MASK_EDGE_SHRINK", std::int64_t{0});
  auto [bgr, mask] = load_logic_bgr_and_region_mask(s);
  // Column 0 fails on the mask (127), columns 2 and 3 pass the mask but have alpha 0, and only
  // column 1 (128, alpha 255) passes both. The comparison is exact, so the mask must hold 0 and
  // 255 and no other values.
  cv::Mat expected = (cv::Mat_<uchar>(2, 4) << 0, 255, 0, 0, 0, 255, 0, 0);
  EXPECT_EQ(cv::countNonZero(mask != expected), 0);

  // A 3-channel map takes the external mask alone.
  test::write_image(dir / "logic.png", cv::Mat(2, 4, CV_8UC3, cv::Scalar(1, 2, 3)));
  // The settings still name the same mask file. With no alpha to restrict it, columns 2 and 3 now
  // come in and only the 127 column stays out.
  auto [bgr3, mask3] = load_logic_bgr_and_region_mask(s);
  cv::Mat expected3 = (cv::Mat_<uchar>(2, 4) << 0, 255, 255, 255, 0, 255, 255, 255);
  EXPECT_EQ(cv::countNonZero(mask3 != expected3), 0);
}

TEST(ExternalMask, BlankOrMissingPathIsIgnoredSilently) {
  TempDir dir;
  test::write_image(dir / "logic.png", bgra_with_alpha({8, 8}, 255));
  for (const std::string& value : {std::string("   "), (dir / "nope.png").string()}) {
    Settings s = test::settings_in(dir.path());
    s.set("LOGIC_MAP_MASK_PATH", value);
    // Both values end as no path at all, so the mask comes from the alpha alone: 8 x 8 = 64
    // pixels. The extra modification time is then 0.0, the value for having no mask file.
    EXPECT_EQ(external_mask_path(s), std::nullopt) << value;
    auto [bgr, mask] = load_logic_bgr_and_region_mask(s);
    EXPECT_EQ(cv::countNonZero(mask), 64) << value;
    EXPECT_DOUBLE_EQ(_mask_extra_mtime(s), 0.0);
  }
}

// ---- edge shrink ---------------------------------------------------------------

TEST(EdgeShrink, FullMaskStaysFullAlongTheImageBorder) {
  TempDir dir;
  test::write_image(dir / "logic.png", cv::Mat(20, 30, CV_8UC3, cv::Scalar(9, 9, 9)));
  Settings s = test::settings_in(dir.path());
  // Shrink 5 means an 11 x 11 element. If the outside of the image counted as not map, 5 pixels
  // would go from each side and leave 10 x 20 = 200 instead of 600; the image border must
  // therefore not act as a mask edge.
  s.set("SIFT_MASK_EDGE_SHRINK", std::int64_t{5});
  auto [bgr, mask] = load_logic_bgr_and_region_mask(s);
  EXPECT_EQ(cv::countNonZero(mask), 20 * 30);
}

struct ShrinkCase {
  int shrink;
  int expected_zeros;  // around one transparent pixel in the middle
};
void PrintTo(const ShrinkCase& c, std::ostream* os) { *os << "shrink " << c.shrink; }

class EdgeShrinkSizes : public ::testing::TestWithParam<ShrinkCase> {};

// Eroding the mask around a single hole makes the hole take the shape of the element, so counting
// zeros measures the element. The hole is at the centre of a 21 x 21 map, far enough from the
// border for the 5 x 5 element to fit whole. A negative shrink acts like 0 and leaves the one
// transparent pixel.
TEST_P(EdgeShrinkSizes, ErodesWithAnEllipseOfTwiceTheRadiusPlusOne) {
  TempDir dir;
  cv::Mat logic = bgra_with_alpha({21, 21}, 255);
  logic.at<cv::Vec4b>(10, 10)[3] = 0;
  test::write_image(dir / "logic.png", logic);
  Settings s = test::settings_in(dir.path());
  s.set("SIFT_MASK_EDGE_SHRINK", std::int64_t{GetParam().shrink});
  auto [bgr, mask] = load_logic_bgr_and_region_mask(s);
  EXPECT_EQ(21 * 21 - cv::countNonZero(mask), GetParam().expected_zeros);
}

// The elliptical elements: 3x3 is a plus of 5 pixels, 5x5 a rounded square of 17 pixels.
INSTANTIATE_TEST_SUITE_P(Cases, EdgeShrinkSizes,
                         ::testing::Values(ShrinkCase{-3, 1}, ShrinkCase{0, 1}, ShrinkCase{1, 5},
                                           ShrinkCase{2, 17}));

// ---- failures -------------------------------------------------------------------

TEST(MapFailures, EachHasItsOwnMessage) {
  // The steps build on each other: each one repairs what the step before complained about, so the
  // load gets one check further. Reordering them would make an earlier message hide the one
  // expected.
  TempDir dir;
  Settings s = test::settings_in(dir.path());
  const std::string logic = (dir / "logic.png").string();
  const std::string display = (dir / "display.png").string();

  // The folder is still empty. A file that is absent gives the bare message, without the bracketed
  // reason that a broken file adds on a second line.
  EXPECT_EQ(startup_error(s), "无法读取逻辑地图: " + logic);

  test::write_image(dir / "logic.png", cv::Mat(1024, 2048, CV_8U, cv::Scalar(7)));
  // The shape is given as rows, then columns, while the size messages further down give width x
  // height.
  EXPECT_EQ(startup_error(s), "不支持的逻辑图格式: shape=(1024, 2048)");

  test::write_image(dir / "logic.png", cv::Mat(12, 16, CV_16UC3, cv::Scalar(7, 7, 7)));
  // Only the part about 16 bits is checked, so the rest of this message may change freely.
  std::string deep = startup_error(s);
  EXPECT_NE(deep.find("16 位"), std::string::npos) << deep;

  test::write_image(dir / "logic.png", cv::Mat(12, 16, CV_8UC3, cv::Scalar(7, 7, 7)));
  test::write_text(dir / "mask.png", "not an image");
  s.set("LOGIC_MAP_MASK_PATH", (dir / "mask.png").string());
  EXPECT_EQ(startup_error(s),
            "无法读取掩膜: " + (dir / "mask.png").string() +
                "\n(not an image file: its first bytes match no image format this program reads)");

  test::write_image(dir / "mask.png", cv::Mat(11, 16, CV_8U, cv::Scalar(255)));
  EXPECT_EQ(startup_error(s), "掩膜尺寸 16x11 与逻辑图 16x12 不一致");
  // Clears the mask setting; otherwise the mask of the wrong size would stop the load before it
  // reaches the display map.
  s.set("LOGIC_MAP_MASK_PATH", std::monostate{});

  EXPECT_EQ(startup_error(s), "找不到显示地图文件: " + display + "，请检查路径！");

  // The pixels are left unset because only the size matters: 11 rows against the 12 of the logic
  // map.
  test::write_image(dir / "display.png", cv::Mat(11, 16, CV_8UC3));
  EXPECT_EQ(startup_error(s), "严重错误：逻辑地图(16x12) 与 显示地图(16x11) 尺寸不一致！");
}

// A map that is there but broken is not reported as only "not found".
TEST(MapFailures, ABrokenMapSaysWhyUnderTheUsualMessage) {
  TempDir dir;
  Settings s = test::settings_in(dir.path());
  const cv::Mat map = test::textured_bgr({64, 48}, 1);
  std::vector<uchar> jpeg;
  cv::imencode(".jpg", map, jpeg);
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", "", "(empty file)"},
      {"truncated_jpeg", std::string(jpeg.begin(), jpeg.begin() + jpeg.size() / 2),
       "(the image is cut short)"},
      {"text", "not an image",
       "(not an image file: its first bytes match no image format this program reads)"},
      {"png_head_then_garbage", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'x'),
       "(not an image this program can decode, or damaged)"},
  };
  // The logic map is good here, so the load gets as far as the display map.
  test::write_image(dir / "logic.png", map);
  for (const Case& c : cases) {
    // Each content goes under the same .png name, even the half JPEG, so the reason has to come
    // from the bytes and not from the extension.
    test::write_text(dir / "display.png", c.bytes);
    EXPECT_EQ(startup_error(s), "找不到显示地图文件: " + (dir / "display.png").string() +
                                    "，请检查路径！\n" + c.reason)
        << c.name;
  }
  // Drops the last two bytes, the JPEG end marker, so a file with all its picture data still
  // counts as cut short. The display map is still broken from the last case, but the logic map is
  // read first and its message is the one reported.
  test::write_text(dir / "logic.png", std::string(jpeg.begin(), jpeg.end() - 2));  // no end marker
  EXPECT_EQ(startup_error(s),
            "无法读取逻辑地图: " + (dir / "logic.png").string() + "\n(the image is cut short)");
}

// A JPEG with an EXIF orientation tag: `orientation` 6 means "turn 90 degrees
// clockwise to show".
std::string jpeg_with_orientation(const cv::Mat& img, int orientation) {
  std::vector<uchar> jpeg;
  cv::imencode(".jpg", img, jpeg, {cv::IMWRITE_JPEG_QUALITY, 95});
  // The lengths are passed explicitly because these strings contain zero bytes, at which a plain
  // literal would end.
  const std::string tiff = std::string("II*\0\x08\0\0\0", 8) +           // little endian, IFD at 8
                           std::string("\x01\0", 2) +                    // one entry
                           std::string("\x12\x01\x03\0\x01\0\0\0", 8) +  // 0x0112 SHORT x1
                           std::string(1, char(orientation)) + std::string(3, '\0') +
                           std::string(4, '\0');  // no next IFD
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  // The segment length counts its own two bytes but not the marker: 6 + 26 + 2 = 34. It is written
  // high byte first, although the TIFF data inside is little endian.
  const std::size_t len = payload.size() + 2;
  std::string app1 = "\xff\xe1";
  app1 += char(len >> 8);
  app1 += char(len & 0xff);
  const std::string body(jpeg.begin() + 2, jpeg.end());
  return std::string("\xff\xd8", 2) + app1 + payload + body;
}

// Every map is taken as its pixels are stored: a pair of turned JPEGs stays
// a pair (the logic map used to be read unturned and the display map turned).
TEST(MapFiles, OrientationTagsAreIgnoredForEveryMap) {
  TempDir dir;
  const cv::Mat map = test::textured_bgr({64, 48}, 1);
  test::write_text(dir / "logic.jpg", jpeg_with_orientation(map, 6));
  test::write_text(dir / "display.jpg", jpeg_with_orientation(map, 6));
  // The mask carries the tag too. If it alone were turned it would be 48x64 and the load would
  // stop at the size check.
  test::write_text(dir / "mask.jpg",
                   jpeg_with_orientation(cv::Mat(48, 64, CV_8U, cv::Scalar(255)), 6));
  Settings s = test::settings_in(dir.path());
  s.set("LOGIC_MAP_PATH", (dir / "logic.jpg").string());
  s.set("DISPLAY_MAP_PATH", (dir / "display.jpg").string());
  s.set("LOGIC_MAP_MASK_PATH", (dir / "mask.jpg").string());
  std::ostringstream out;
  const MapPair m = load_map_pair(s, out);
  EXPECT_EQ(m.logic_map_bgr.size(), cv::Size(64, 48));
  EXPECT_EQ(m.display_map_bgr.size(), cv::Size(64, 48));
  // Both files hold the same bytes, and on 8-bit images a largest difference below 1 means no
  // pixel differs.
  EXPECT_LT(cv::norm(m.logic_map_bgr, m.display_map_bgr, cv::NORM_INF), 1.0);
}

// Formats are told from their first bytes before a file is read whole.
TEST(MapFiles, ImageFormatsAreToldFromTheirFirstBytes) {
  const cv::Mat img(8, 8, CV_8UC3, cv::Scalar(1, 2, 3));
  for (const char* ext : {".png", ".jpg", ".bmp", ".tiff", ".webp", ".ppm", ".jp2", ".hdr"}) {
    std::vector<uchar> bytes;
    try {
      if (!cv::imencode(ext, img, bytes)) continue;
    } catch (const cv::Exception&) {
      continue;  // a codec this OpenCV lacks, or one for grey images
    }
    EXPECT_TRUE(has_image_signature(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
        << ext;
  }
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of each text, so the eight zero bytes are tested as eight
  // bytes and not as an empty string. "II*" lacks the fourth byte of the TIFF signature, and "PK"
  // opens a ZIP file, which is no image.
  for (const std::string_view no : {""sv, "not an image"sv, "{\"VIEW_SIZE\": 1}"sv, "II*"sv,
                                    "\0\0\0\0\0\0\0\0"sv, "PK\x03\x04"sv, "P9 "sv})
    EXPECT_FALSE(has_image_signature(no)) << no;
}

TEST(MapFiles, APixelLimitRefusesHugeMapsBeforeDecodingThem) {
  TempDir dir;
  Settings s = test::settings_in(dir.path());
  s.set("SIFT_MAP_MAX_MEGAPIXELS", std::int64_t{1});
  const cv::Mat big(1000, 1001, CV_8UC3, cv::Scalar(1, 2, 3));  // 1.001 megapixels
  for (const char* ext : {".png", ".jpg", ".bmp", ".tiff"}) {
    const fs::path file = dir / (std::string("logic") + ext);
    // Asking first keeps a missing codec from failing the test.
    if (!cv::haveImageWriter(file.string())) continue;  // a build without that codec
    ASSERT_TRUE(cv::imwrite(file.string(), big)) << ext;
    s.set("LOGIC_MAP_PATH", file.string());
    EXPECT_EQ(startup_error(s), "无法读取逻辑地图: " + file.string() +
                                    "\n(more pixels than SIFT_MAP_MAX_MEGAPIXELS allows)")
        << ext;
  }
  // The header alone tells the size of the usual formats.
  for (const char* ext : {".png", ".jpg", ".bmp"}) {
    std::vector<uchar> bytes;
    // The sides differ, 37 rows by 91 columns, so a swap of width and height would show.
    cv::imencode(ext, cv::Mat(37, 91, CV_8UC3, cv::Scalar(9, 9, 9)), bytes);
    const auto size = image_size_from_header(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(size) << ext;
    EXPECT_EQ(*size, cv::Size(91, 37)) << ext;
  }
  // 1.001 megapixels fit under a limit of 2. The logic.png written by the first loop is reused,
  // with a display map of the same size, and the empty string means the pair loaded.
  s.set("SIFT_MAP_MAX_MEGAPIXELS", std::int64_t{2});
  test::write_image(dir / "display.png", big);
  s.set("LOGIC_MAP_PATH", (dir / "logic.png").string());
  EXPECT_EQ(startup_error(s), "");
}

TEST(MapPairLines, AMaskPathThatIsNoFileIsIgnoredWithALine) {
  TempDir dir;
  test::write_image(dir / "logic.png", test::textured_bgr({64, 48}, 1));
  test::write_image(dir / "display.png", test::textured_bgr({64, 48}, 2));
  Settings s = test::settings_in(dir.path());
  // Two ways of naming no file: a path that does not exist, and a folder that does. In both cases
  // the load goes on without the mask.
  for (const fs::path& p : {dir / "missing.png", dir.path()}) {
    s.set("LOGIC_MAP_MASK_PATH", p.string());
    std::ostringstream out;
    load_map_pair(s, out);
    EXPECT_NE(out.str().find("外部掩膜不是可读的文件，已忽略: " + p.string()), std::string::npos)
        << out.str();
  }
  s.set("LOGIC_MAP_MASK_PATH", std::string("  "));  // blank: no mask, nothing to say
  // A fresh stream, so that lines from the loop cannot be found here.
  std::ostringstream out;
  load_map_pair(s, out);
  EXPECT_EQ(out.str().find("外部掩膜"), std::string::npos);
}

TEST(MapPairLines, PrintProgressAndAcceptADisplayMapWithAlpha) {
  TempDir dir;
  test::write_image(dir / "logic.png", test::textured_bgr({64, 48}, 1));
  test::write_image(dir / "display.png", cv::Mat(48, 64, CV_8UC4, cv::Scalar(1, 2, 3, 4)));
  Settings s = test::settings_in(dir.path());
  std::ostringstream out;
  MapPair m = load_map_pair(s, out);
  EXPECT_EQ(m.display_map_bgr.type(), CV_8UC3);
  EXPECT_EQ(m.map_width, 64);
  EXPECT_EQ(m.map_height, 48);
  EXPECT_EQ(m.logic_map_tpl.size(), m.logic_map_gray.size());
  const std::string logic = (dir / "logic.png").string();
  const std::string display = (dir / "display.png").string();
  // Fixes the text and the order of the progress lines. The count is 64 x 48 = 3072 of 3072,
  // because a logic map without alpha or external mask is map area throughout.
  EXPECT_EQ(out.str(), "正在加载逻辑大地图 (" + logic + ")…\n" +
                           "有效地图区域像素: 3072 / 3072 （仅在有效区内提 SIFT）\n" +
                           "正在加载显示大地图 (" + display + ")…\n" +
                           "正在对逻辑地图进行 CLAHE…\n");
}

// ---- template feature image -------------------------------------------------------

TEST(TemplateFeatureImage, FlatImageKeepsOnlyItsWeightedGrey) {
  cv::Mat flat(20, 20, CV_8U, cv::Scalar(100));
  cv::Mat tpl = _build_template_feature_image(flat);
  // 0.35 x 100 = 35; a constant gradient stretches to 0.
  EXPECT_EQ(cv::countNonZero(tpl != 35), 0);
}

// The whole computation in one pass over the image, as a reference.
cv::Mat reference_feature_image(const cv::Mat& gray) {
  cv::Mat blur, gx, gy, mag, stretched;
  cv::GaussianBlur(gray, blur, cv::Size(0, 0), 1.2, 1.2);
  cv::Sobel(blur, gx, CV_32F, 1, 0, 3);
  cv::Sobel(blur, gy, CV_32F, 0, 1, 3);
  cv::magnitude(gx, gy, mag);
  // The stretch uses the smallest and largest magnitude of the whole image. Work done in stripes
  // can only match it if the stripes share that one range.
  cv::normalize(mag, stretched, 0, 255, cv::NORM_MINMAX, CV_32F);
  cv::Mat mag8(stretched.size(), CV_8U);
  // One index runs over both images, which works because both were allocated here without gaps
  // between rows. A magnitude of 100.7 becomes 100, not 101.
  for (int i = 0; i < stretched.rows * stretched.cols; ++i)
    mag8.data[i] = static_cast<uchar>(std::floor(stretched.ptr<float>()[i]));
  cv::Mat out;
  cv::addWeighted(gray, 0.35, mag8, 0.65, 0.0, out);
  return out;
}

TEST(TemplateFeatureImage, StripesGiveExactlyTheOnePassResultWithTruncatedMagnitude) {
  cv::Mat gray;
  cv::cvtColor(test::textured_bgr({530, 777}, 9), gray, cv::COLOR_BGR2GRAY);  // several stripes
  cv::Mat got = _build_template_feature_image(gray);
  EXPECT_EQ(cv::countNonZero(got != reference_feature_image(gray)), 0);
  // Rounding the magnitude instead of truncating it would differ somewhere.
  cv::Mat step(16, 32, CV_8U, cv::Scalar(0));
  step.colRange(16, 32).setTo(200);
  EXPECT_EQ(cv::countNonZero(_build_template_feature_image(step) != reference_feature_image(step)),
            0);
}

}  // namespace
}  // namespace mmt
