#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mmt {

// The name by which the C library's fopen opens `path`, for libraries that
// take only a narrow file name (OpenCV's FLANN). nullopt when there is none:
// on Windows a narrow name is read in the ANSI code page, which cannot spell
// every path, and a mis-spelt name would open some other file.
std::optional<std::string> c_file_name(const std::filesystem::path& path);

}  // namespace mmt
