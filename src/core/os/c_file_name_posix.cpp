#include "core/os/c_file_name.h"

namespace mmt {

// File names are bytes here: every path has its narrow name.
std::optional<std::string> c_file_name(const std::filesystem::path& path) { return path.string(); }

}  // namespace mmt
