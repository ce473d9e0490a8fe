// The C library's stat on Windows keeps whole seconds only; the file system
// keeps 100 ns ticks, which the anchor cache compares.
#include <windows.h>

#include <system_error>

#include "core/os/file_time.h"

namespace mmt {
namespace fs = std::filesystem;

double file_mtime_seconds(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
    throw fs::filesystem_error(
        "cannot read the modification time", path,
        std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  const long long ticks = static_cast<long long>(
      (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
      data.ftLastWriteTime.dwLowDateTime);
  const long long since_1970 = ticks - 116444736000000000LL;  // 1601 to 1970 in ticks
  long long secs = since_1970 / 10000000, frac = since_1970 % 10000000;
  if (frac < 0) {
    frac += 10000000;
    secs -= 1;
  }
  return static_cast<double>(secs) + static_cast<double>(frac) * 1e-7;
}

}  // namespace mmt
