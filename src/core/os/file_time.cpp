/*
 * The error_code overload turns a failed lookup into false, not an exception.
 */
#include "core/os/file_time.h"

namespace mmt {

bool is_existing_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace mmt
