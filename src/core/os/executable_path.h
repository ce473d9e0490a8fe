#pragma once

#include <filesystem>

namespace mmt {

// Absolute path of the running executable file.
std::filesystem::path executable_path();

}  // namespace mmt
