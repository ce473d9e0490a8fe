#include "core/map/map_mask.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/errors.h"
#include "core/os/file_time.h"
#include "core/os/image_file.h"

namespace mmt {
namespace fs = std::filesystem;

namespace {

std::string shape_text(const cv::Mat& img) {
  std::ostringstream os;
  os << "(" << img.rows << ", " << img.cols;
  if (img.channels() > 1) os << ", " << img.channels();
  os << ")";
  return os.str();
}

const char* depth_text(int depth) {
  switch (depth) {
    case CV_8S:
      return "8 位有符号";
    case CV_16U:
      return "16 位";
    case CV_16S:
      return "16 位有符号";
    case CV_32S:
      return "32 位整数";
    case CV_32F:
      return "32 位浮点";
    case CV_64F:
      return "64 位浮点";
    default:
      return "非 8 位";
  }
}

}  // namespace

std::optional<fs::path> external_mask_path(const Settings& settings) {
  auto text = settings.text_or_none("LOGIC_MAP_MASK_PATH");
  if (!text || is_blank_text(*text)) return std::nullopt;
  const fs::path p = path_from_utf8(*text);  // the untrimmed text names the file
  if (!is_existing_file(p)) return std::nullopt;
  return p;
}

std::uint64_t map_pixel_limit(const Settings& settings) {
  return std::uint64_t(setting_int(settings, "SIFT_MAP_MAX_MEGAPIXELS")) * 1000000u;
}

std::pair<cv::Mat, cv::Mat> load_logic_bgr_and_region_mask(const Settings& settings) {
  const std::string path = settings.required_text("LOGIC_MAP_PATH");
  ImageFileProblem problem = ImageFileProblem::None;
  cv::Mat img = read_image_file(path_from_utf8(path), cv::IMREAD_UNCHANGED, &problem,
                                map_pixel_limit(settings));
  if (img.empty()) throw StartupError(with_reason("无法读取逻辑地图: " + path, problem));
  // Deeper maps would fail later with an unrelated message; say what is wrong here.
  if (img.depth() != CV_8U)
    throw StartupError("不支持的逻辑图位深: 每通道" + std::string(depth_text(img.depth())) +
                       "，仅支持每通道 8 位: " + path);

  cv::Mat bgr, mask;
  if (img.channels() == 4) {
    cv::cvtColor(img, bgr, cv::COLOR_BGRA2BGR);
    cv::Mat alpha;
    cv::extractChannel(img, alpha, 3);
    const double thr = static_cast<double>(setting_int(settings, "SIFT_MASK_ALPHA_THRESHOLD"));
    // Strictly above the threshold is valid map area.
    if (thr < 0) {
      mask = cv::Mat(alpha.size(), CV_8U, cv::Scalar(255));
    } else {
      cv::threshold(alpha, mask, thr, 255, cv::THRESH_BINARY);
    }
  } else if (img.channels() == 3) {
    bgr = img;
  } else {
    throw StartupError("不支持的逻辑图格式: shape=" + shape_text(img));
  }

  if (auto mask_path = external_mask_path(settings)) {
    ImageFileProblem mask_problem = ImageFileProblem::None;
    cv::Mat ext =
        read_image_file(*mask_path, cv::IMREAD_GRAYSCALE, &mask_problem, map_pixel_limit(settings));
    if (ext.empty())
      throw StartupError(with_reason("无法读取掩膜: " + mask_path->string(), mask_problem));
    if (ext.rows != bgr.rows || ext.cols != bgr.cols) {
      std::ostringstream os;
      os << "掩膜尺寸 " << ext.cols << "x" << ext.rows << " 与逻辑图 " << bgr.cols << "x"
         << bgr.rows << " 不一致";
      throw StartupError(os.str());
    }
    cv::Mat bin;
    cv::threshold(ext, bin, 127, 255, cv::THRESH_BINARY);
    if (mask.empty()) {
      mask = bin;
    } else {
      cv::bitwise_and(mask, bin, mask);
    }
  }
  if (mask.empty()) mask = cv::Mat(bgr.size(), CV_8U, cv::Scalar(255));

  const auto s = setting_int(settings, "SIFT_MASK_EDGE_SHRINK");
  if (s > 0) {
    const int k = static_cast<int>(2 * s + 1);
    cv::Mat element = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(k, k));
    // The default border value of erode never erodes from outside the image.
    cv::erode(mask, mask, element);
  }
  return {bgr, mask};
}

namespace {

// Runs fn(rows) over horizontal stripes in parallel. Sobel applied to a
// stripe reads the rows around it from the whole image, so the result is the
// same as for one pass over the whole image (a test holds it to that).
void for_each_stripe(int rows, const std::function<void(const cv::Range&)>& fn) {
  const int stripe = 256;
  cv::parallel_for_(cv::Range(0, (rows + stripe - 1) / stripe), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i)
      fn(cv::Range(i * stripe, std::min(rows, (i + 1) * stripe)));
  });
}

}  // namespace

cv::Mat soft_image(const cv::Mat& gray) {
  cv::Mat out;
  cv::GaussianBlur(gray, out, cv::Size(0, 0), kSoftImageSigma, kSoftImageSigma);
  return out;
}

cv::Mat soft_image_at_half(const cv::Mat& gray) {
  cv::Mat half, out;
  cv::resize(gray, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
  cv::GaussianBlur(half, out, cv::Size(0, 0), kSoftImageSigma / 2, kSoftImageSigma / 2);
  return out;
}

cv::Mat _build_template_feature_image(const cv::Mat& gray) {
  CV_Assert(gray.type() == CV_8UC1);
  cv::Mat blur, mag(gray.size(), CV_32F), out(gray.size(), CV_8U);
  // One pass: the blur's fixed-point path treats a stripe's edges as image edges.
  cv::GaussianBlur(gray, blur, cv::Size(0, 0), 1.2, 1.2);
  std::mutex range_lock;
  double lo = std::numeric_limits<double>::max(), hi = std::numeric_limits<double>::lowest();
  for_each_stripe(gray.rows, [&](const cv::Range& r) {
    cv::Mat gx, gy, m = mag.rowRange(r);
    cv::Sobel(blur.rowRange(r), gx, CV_32F, 1, 0, 3);
    cv::Sobel(blur.rowRange(r), gy, CV_32F, 0, 1, 3);
    cv::magnitude(gx, gy, m);
    double mn, mx;
    cv::minMaxLoc(m, &mn, &mx);
    std::lock_guard<std::mutex> hold(range_lock);
    lo = std::min(lo, mn);
    hi = std::max(hi, mx);
  });
  // Stretch to [0, 255] exactly as normalize(NORM_MINMAX) does; a constant
  // magnitude becomes 0 everywhere.
  const double scale = 255.0 * (hi - lo > DBL_EPSILON ? 1.0 / (hi - lo) : 0.0);
  const double shift = -lo * scale;
  for_each_stripe(gray.rows, [&](const cv::Range& r) {
    cv::Mat stretched;
    mag.rowRange(r).convertTo(stretched, CV_32F, scale, shift);
    // Truncate, not round: convertTo to 8 bits would round to nearest.
    cv::Mat mag8(stretched.size(), CV_8U);
    for (int y = 0; y < stretched.rows; ++y) {
      const float* src = stretched.ptr<float>(y);
      std::uint8_t* dst = mag8.ptr<std::uint8_t>(y);
      for (int x = 0; x < stretched.cols; ++x) {
        const float v = src[x];
        dst[x] = v <= 0.f ? 0 : v >= 255.f ? 255 : static_cast<std::uint8_t>(v);
      }
    }
    cv::Mat o = out.rowRange(r);
    cv::addWeighted(gray.rowRange(r), 0.35, mag8, 0.65, 0.0, o);
  });
  return out;
}

}  // namespace mmt
