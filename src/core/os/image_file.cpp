#include "core/os/image_file.h"

#include <fstream>
#include <vector>

#include <opencv2/imgcodecs.hpp>

namespace mmt {
namespace fs = std::filesystem;

fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

namespace {

// A JPEG ends with the EOI marker (FF D9); inside the compressed data FF is
// always followed by 00 or a restart marker, so a file without EOI near its
// end was cut short. (A little trailing data after EOI is common.)
bool truncated_jpeg(const std::vector<char>& b) {
  const auto u = [&b](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() < 4 || u(0) != 0xFF || u(1) != 0xD8) return false;
  const std::size_t from = b.size() > 4096 ? b.size() - 4096 : 2;
  for (std::size_t i = b.size() - 1; i > from; --i)
    if (u(i - 1) == 0xFF && u(i) == 0xD9) return false;
  return true;
}

cv::Mat fail(ImageFileProblem* problem, ImageFileProblem why) {
  if (problem) *problem = why;
  return {};
}

}  // namespace

cv::Mat read_image_file(const fs::path& path, int flags, ImageFileProblem* problem) {
  if (problem) *problem = ImageFileProblem::None;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return fail(problem, ImageFileProblem::Missing);
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(problem, ImageFileProblem::Unreadable);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(problem, ImageFileProblem::Unreadable);
  if (bytes.empty()) return fail(problem, ImageFileProblem::Empty);
  if (truncated_jpeg(bytes)) return fail(problem, ImageFileProblem::Truncated);
  cv::Mat img;
  try {
    img = cv::imdecode(bytes, flags);
  } catch (const cv::Exception&) {
  }
  if (img.empty()) return fail(problem, ImageFileProblem::Undecodable);
  return img;
}

const char* describe(ImageFileProblem problem) {
  switch (problem) {
    case ImageFileProblem::None:
      return "readable";
    case ImageFileProblem::Missing:
      return "no such file";
    case ImageFileProblem::Unreadable:
      return "cannot be read";
    case ImageFileProblem::Empty:
      return "empty file";
    case ImageFileProblem::Truncated:
      return "the image is cut short";
    case ImageFileProblem::Undecodable:
      return "not an image this program can decode, or damaged";
  }
  return "?";
}

std::string with_reason(const std::string& message, ImageFileProblem problem) {
  if (problem == ImageFileProblem::None || problem == ImageFileProblem::Missing) return message;
  return message + "\n(" + describe(problem) + ")";
}

}  // namespace mmt
