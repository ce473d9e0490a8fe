#pragma once

// Image files read through the C++ file system library: the bytes are read
// with the path as the platform names it (UTF-16 on Windows), then decoded,
// so that maps in folders with non-ASCII names (a Chinese user name) load
// everywhere. cv::imread takes a narrow string, which Windows reads in the
// local code page.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace mmt {

// A settings text (UTF-8) as a path, and a path as such a text. Settings
// keep paths as UTF-8 everywhere; the narrow conversions of
// std::filesystem::path follow the C library's locale on Windows instead.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_text(const std::filesystem::path& path);

// Why an image file gave no image.
enum class ImageFileProblem {
  None,
  Missing,
  Unreadable,
  Empty,
  Truncated,
  Undecodable,
  NotAnImage,     // the first bytes match no image format
  TooManyPixels,  // above the caller's limit
};

// The decoded image (cv::IMREAD_* flags), or an empty Mat when the file
// cannot be read or decoded, as cv::imread does; `problem` says why. A JPEG
// cut short (no end marker) counts as truncated: the decoder would fill the
// missing part with grey and only warn. The format is checked from the first
// bytes before the file is read whole, and with `max_pixels` (0: no limit) so
// is the size, where the header tells it (PNG, JPEG, BMP; other formats after
// decoding). EXIF orientation is never applied, whatever the flags: every
// image is taken as its pixels are stored.
cv::Mat read_image_file(const std::filesystem::path& path, int flags,
                        ImageFileProblem* problem = nullptr, std::uint64_t max_pixels = 0);

// True when `head` (a file's first bytes) starts like an image format OpenCV reads.
bool has_image_signature(std::string_view head);
// Width and height from the header of a PNG, JPEG or BMP file's first bytes.
std::optional<cv::Size> image_size_from_header(std::string_view head);

// True when `path` names an image OpenCV can write (by its extension).
bool can_write_image(const std::filesystem::path& path);
// Writes `image` encoded as its extension says, whole or not at all (see
// OutputFile); throws std::runtime_error when it cannot.
void write_image_file(const std::filesystem::path& path, const cv::Mat& image);

// A short English description of the problem, for messages.
const char* describe(ImageFileProblem problem);

// `message` as it stands for a missing file; for a file that is there but
// broken, with the reason on a second line, so that a damaged map is not
// reported as only "not found".
std::string with_reason(const std::string& message, ImageFileProblem problem);

}  // namespace mmt
