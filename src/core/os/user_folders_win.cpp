/*
 * Builds the user's cache and config folder paths from environment variables. Both go through
 * from_env, which throws std::runtime_error for an unset, empty or relative value, so callers get
 * an absolute path; the folder itself is not created here.
 */
#include <io.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/os/user_folders.h"

namespace mmt {
namespace fs = std::filesystem;

namespace {

// Wide, so that a user name in any language survives.
fs::path from_env(const wchar_t* name, const char* label) {
  const wchar_t* v = _wgetenv(name);
  fs::path p = v ? fs::path(v) : fs::path();
  if (p.empty() || !p.is_absolute()) throw std::runtime_error(std::string(label) + " is not set");
  return p;
}

}  // namespace

fs::path user_cache_dir() { return from_env(L"LOCALAPPDATA", "LOCALAPPDATA") / "minimap-tracker"; }

fs::path user_config_dir() { return from_env(L"APPDATA", "APPDATA") / "minimap-tracker"; }

bool can_write_folder(const fs::path& folder) { return _waccess(folder.c_str(), 2) == 0; }

}  // namespace mmt
