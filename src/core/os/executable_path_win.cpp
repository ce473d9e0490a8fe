/*
 * Asks Windows for the path of the running module, doubling the buffer until it fits.
 */
#include "core/os/executable_path.h"

#include <string>

#include <windows.h>

namespace mmt {

std::filesystem::path executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::filesystem::current_path() / "minimap-tracker.exe";
    // A truncated path returns the full buffer size, so only a smaller n is complete.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace mmt
