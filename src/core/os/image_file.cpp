#include "core/os/image_file.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "core/os/output_file.h"

namespace mmt {
namespace fs = std::filesystem;

fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_text(const fs::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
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

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// Enough of a file to see its format and, for the usual map formats, its size.
constexpr std::size_t kHeadBytes = 64 * 1024;

bool too_many(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  return max_pixels > 0 && width * height > max_pixels;
}

// Orientation tags are ignored for every image alike: the two maps of a pair
// and the mask must match pixel for pixel, and the logic map is read with
// its alpha channel, which OpenCV never turns.
int without_orientation(int flags) {
  return flags == cv::IMREAD_UNCHANGED ? flags : flags | cv::IMREAD_IGNORE_ORIENTATION;
}

}  // namespace

bool has_image_signature(std::string_view head) {
  const auto starts = [head](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
  using namespace std::string_view_literals;  // "…"sv keeps embedded NULs
  for (const std::string_view sig :
       {kPngSignature, "\xff\xd8\xff"sv, "BM"sv, "II*\0"sv, "MM\0*"sv, "#?RADIANCE"sv, "#?RGBE"sv,
        "\x76\x2f\x31\x01"sv, "\0\0\0\x0cjP  "sv, "\xff\x4f\xff\x51"sv})
    if (starts(sig)) return true;
  if (head.size() >= 12 && starts("RIFF") && head.substr(8, 4) == "WEBP") return true;
  // Netpbm: P1 to P7 and PF/Pf, then white space.
  return head.size() >= 3 && head[0] == 'P' &&
         std::string_view("1234567Ff").find(head[1]) != std::string_view::npos &&
         std::isspace(static_cast<unsigned char>(head[2]));
}

std::optional<cv::Size> image_size_from_header(std::string_view head) {
  const auto u = [head](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(head[i]));
  };
  const auto be16 = [&](std::size_t i) { return (u(i) << 8) | u(i + 1); };
  const auto be32 = [&](std::size_t i) { return (be16(i) << 16) | be16(i + 2); };
  const auto le32 = [&](std::size_t i) {
    return u(i) | (u(i + 1) << 8) | (u(i + 2) << 16) | (u(i + 3) << 24);
  };
  const auto clamp_int = [](std::uint64_t v) { return int(std::min<std::uint64_t>(v, 1u << 30)); };
  if (head.size() >= 24 && head.substr(0, 8) == kPngSignature && head.substr(12, 4) == "IHDR")
    return cv::Size(clamp_int(be32(16)), clamp_int(be32(20)));
  if (head.size() >= 26 && head.substr(0, 2) == "BM") {
    const auto h = static_cast<std::int32_t>(le32(22));  // negative: stored top-down
    return cv::Size(clamp_int(le32(18) & 0x7fffffffu),
                    clamp_int(std::uint64_t(h < 0 ? -std::int64_t(h) : h)));
  }
  if (head.size() >= 4 && u(0) == 0xff && u(1) == 0xd8) {
    // Walk the markers to the first start-of-frame.
    std::size_t i = 2;
    while (i + 9 < head.size()) {
      if (u(i) != 0xff) return std::nullopt;
      const std::uint32_t marker = u(i + 1);
      if (marker == 0xff) {  // fill byte
        ++i;
        continue;
      }
      const bool sof =
          marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
      if (sof) return cv::Size(clamp_int(be16(i + 7)), clamp_int(be16(i + 5)));
      i += 2 + be16(i + 2);
    }
  }
  return std::nullopt;
}

cv::Mat read_image_file(const fs::path& path, int flags, ImageFileProblem* problem,
                        std::uint64_t max_pixels) {
  if (problem) *problem = ImageFileProblem::None;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return fail(problem, ImageFileProblem::Missing);
  const auto file_size = fs::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  if (!in || ec) return fail(problem, ImageFileProblem::Unreadable);
  if (file_size == 0) return fail(problem, ImageFileProblem::Empty);
  // The head first: a file that is no image, or an image too big to hold,
  // is refused before the rest of it is read.
  std::vector<char> bytes(std::size_t(std::min<std::uintmax_t>(file_size, kHeadBytes)));
  in.read(bytes.data(), std::streamsize(bytes.size()));
  if (in.gcount() != std::streamsize(bytes.size()))
    return fail(problem, ImageFileProblem::Unreadable);
  const std::string_view head(bytes.data(), bytes.size());
  if (!has_image_signature(head)) return fail(problem, ImageFileProblem::NotAnImage);
  if (const auto size = image_size_from_header(head);
      size && too_many(std::uint64_t(size->width), std::uint64_t(size->height), max_pixels))
    return fail(problem, ImageFileProblem::TooManyPixels);
  bytes.resize(std::size_t(file_size));
  const std::size_t rest = bytes.size() - head.size();
  in.read(bytes.data() + head.size(), std::streamsize(rest));
  if (in.gcount() != std::streamsize(rest)) return fail(problem, ImageFileProblem::Unreadable);
  if (truncated_jpeg(bytes)) return fail(problem, ImageFileProblem::Truncated);
  cv::Mat img;
  try {
    img = cv::imdecode(bytes, without_orientation(flags));
  } catch (const cv::Exception&) {
  }
  if (img.empty()) return fail(problem, ImageFileProblem::Undecodable);
  if (too_many(std::uint64_t(img.cols), std::uint64_t(img.rows), max_pixels))
    return fail(problem, ImageFileProblem::TooManyPixels);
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
    case ImageFileProblem::NotAnImage:
      return "not an image file: its first bytes match no image format this program reads";
    case ImageFileProblem::TooManyPixels:
      return "more pixels than SIFT_MAP_MAX_MEGAPIXELS allows";
  }
  return "?";
}

std::string with_reason(const std::string& message, ImageFileProblem problem) {
  if (problem == ImageFileProblem::None || problem == ImageFileProblem::Missing) return message;
  return message + "\n(" + describe(problem) + ")";
}

bool can_write_image(const std::filesystem::path& path) {
  return !path.extension().empty() && cv::haveImageWriter(path.string());
}

void write_image_file(const std::filesystem::path& path, const cv::Mat& image) {
  std::vector<uchar> bytes;
  if (!cv::imencode(path.extension().string(), image, bytes))
    throw std::runtime_error("cannot encode " + utf8_text(path));
  OutputFile file(path);
  file.stream().write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
  file.commit();
}

}  // namespace mmt
