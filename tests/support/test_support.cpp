/*
 * Gives the tests scratch folders, settings that point into them, raw file reading and writing,
 * and pictures to track on. A folder lives as long as its TempDir. Pictures are either drawn from
 * a seed or made from the bundled map, and failures to read that map or to write an image throw,
 * so a test stops there.
 */
#include "test_support.h"

#include <fstream>
#include <random>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "sample/sample_maps.h"

namespace mmt::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  // Seeded once per process, so later folders continue one random sequence instead of restarting
  // it.
  static std::mt19937_64 rng{std::random_device{}()};
  path_ = fs::temp_directory_path() / ("mmt-test-" + std::to_string(rng()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

Settings settings_in(const fs::path& dir) {
  Settings s = shipped_settings(dir);
  s.set("LOGIC_MAP_PATH", (dir / "logic.png").string());
  s.set("DISPLAY_MAP_PATH", (dir / "display.png").string());
  return s;
}

void write_image(const fs::path& path, const cv::Mat& img) {
  if (!cv::imwrite(path.string(), img)) throw std::runtime_error("cannot write " + path.string());
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  // Binary mode keeps CR LF pairs as they are stored, so callers compare exact bytes.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

cv::Mat bundled_logic_bgr(cv::Size size) {
  const cv::Mat rgba = cv::imread(sample::bundled_map_path().string(), cv::IMREAD_UNCHANGED);
  if (rgba.empty()) throw std::runtime_error("the bundled map cannot be read");
  cv::Mat bgr;
  cv::cvtColor(sample::make_logic_map(rgba, size), bgr, cv::COLOR_BGRA2BGR);
  return bgr;
}

cv::Mat rolling_ground(cv::Size size, int seed, double sigma) {
  cv::Mat noise(size, CV_32F);
  cv::RNG(static_cast<std::uint64_t>(seed)).fill(noise, cv::RNG::NORMAL, 0, 1);
  cv::GaussianBlur(noise, noise, {}, sigma);
  cv::Mat out;
  // Blurring shrinks the noise to a narrow band around 0; stretching it to 70..180 makes it
  // visible in 8 bits.
  cv::normalize(noise, out, 70, 180, cv::NORM_MINMAX, CV_8U);
  return out;
}

cv::Mat textured_bgr(cv::Size size, int seed) {
  cv::RNG rng(static_cast<std::uint64_t>(seed));
  cv::Mat img(size, CV_8UC3, cv::Scalar(120, 130, 140));
  // The shape count grows with the area: 300 x 300 gives 90000 / 900 + 8 = 108, and a tiny image
  // still gets 8.
  const int shapes = size.area() / 900 + 8;
  for (int i = 0; i < shapes; ++i) {
    cv::Point c(rng.uniform(0, size.width), rng.uniform(0, size.height));
    cv::Scalar col(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
    int r = rng.uniform(3, 18);
    if (i % 3 == 0) {
      cv::circle(img, c, r, col, cv::FILLED, cv::LINE_AA);
    } else if (i % 3 == 1) {
      cv::rectangle(img, c, c + cv::Point(r, r / 2 + 2), col, cv::FILLED);
    } else {
      cv::line(img, c, c + cv::Point(rng.uniform(-30, 30), rng.uniform(-30, 30)), col, 2,
               cv::LINE_AA);
    }
  }
  cv::GaussianBlur(img, img, cv::Size(3, 3), 0.8);
  return img;
}

}  // namespace mmt::test
