#pragma once

// Image files read through the C++ file system library: the bytes are read
// with the path as the platform names it (UTF-16 on Windows), then decoded,
// so that maps in folders with non-ASCII names (a Chinese user name) load
// everywhere. cv::imread takes a narrow string, which Windows reads in the
// local code page.

#include <filesystem>
#include <string_view>

#include <opencv2/core.hpp>

namespace mmt {

// A settings text (UTF-8) as a path.
std::filesystem::path path_from_utf8(std::string_view text);

// The decoded image (cv::IMREAD_* flags), or an empty Mat when the file
// cannot be read or decoded, as cv::imread does.
cv::Mat read_image_file(const std::filesystem::path& path, int flags);

}  // namespace mmt
