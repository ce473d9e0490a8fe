// Only plain ASCII names are passed on: they mean the same file in every
// code page, where other characters may be replaced by look-alikes.
#include "core/os/c_file_name.h"

namespace mmt {

std::optional<std::string> c_file_name(const std::filesystem::path& path) {
  std::string name;
  for (const wchar_t c : path.native()) {
    if (c == 0 || c > 0x7f) return std::nullopt;
    name.push_back(static_cast<char>(c));
  }
  return name;
}

}  // namespace mmt
