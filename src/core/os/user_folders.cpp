/*
 * Tests system path prefixes before write access, so even root gets false for /usr/bin.
 */
#include "core/os/user_folders.h"

#include <string>

namespace mmt {

bool is_portable_folder(const std::filesystem::path& folder) {
  const std::string f = folder.generic_string();
  for (const char* system : {"/usr/", "/bin", "/sbin", "/opt/"})
    if (f.rfind(system, 0) == 0) return false;
  return can_write_folder(folder);
}

}  // namespace mmt
