#pragma once

#include <filesystem>

namespace mmt {

// Modification time in seconds since 1970-01-01 UTC, with the fraction the
// file system reports. Throws std::filesystem::filesystem_error.
double file_mtime_seconds(const std::filesystem::path& path);

// True for an existing regular file (links followed); never throws.
bool is_existing_file(const std::filesystem::path& path);

}  // namespace mmt
