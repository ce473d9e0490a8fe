#include <chrono>

#include "core/os/file_time.h"

namespace mmt {
namespace fs = std::filesystem;

double file_mtime_seconds(const fs::path& path) {
  auto ft = fs::last_write_time(path);
  auto sys = std::chrono::file_clock::to_sys(ft);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  // Whole seconds and the fraction are added as reals, like the usual
  // st_mtime float, so equal files give equal values on every run.
  auto secs = ns / 1000000000;
  auto frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  return static_cast<double>(secs) + static_cast<double>(frac) * 1e-9;
}

}  // namespace mmt
