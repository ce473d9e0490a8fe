/*
 * Resolves the /proc/self/exe link; if that fails, falls back to a fixed name in the current
 * folder.
 */
#include "core/os/executable_path.h"

namespace mmt {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path() / "minimap-tracker";
  return p;
}

}  // namespace mmt
