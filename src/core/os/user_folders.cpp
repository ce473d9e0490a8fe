#include "core/os/user_folders.h"

#include <cstdlib>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace mmt {
namespace fs = std::filesystem;

namespace {

fs::path from_env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? fs::path(v) : fs::path();
}

fs::path home() {
  fs::path h = from_env("HOME");
  return h.empty() ? fs::temp_directory_path() : h;
}

}  // namespace

fs::path user_cache_dir() {
#if defined(_WIN32)
  fs::path base = from_env("LOCALAPPDATA");
#else
  fs::path base = from_env("XDG_CACHE_HOME");
  if (base.empty()) base = home() / ".cache";
#endif
  return base / "minimap-tracker";
}

fs::path user_config_dir() {
#if defined(_WIN32)
  fs::path base = from_env("APPDATA");
#else
  fs::path base = from_env("XDG_CONFIG_HOME");
  if (base.empty()) base = home() / ".config";
#endif
  return base / "minimap-tracker";
}

bool is_portable_folder(const fs::path& folder) {
  const std::string f = folder.generic_string();
  for (const char* system : {"/usr/", "/bin", "/sbin", "/opt/"})
    if (f.rfind(system, 0) == 0) return false;
#if defined(_WIN32)
  return _waccess(folder.c_str(), 2) == 0;
#else
  return access(folder.c_str(), W_OK) == 0;
#endif
}

}  // namespace mmt
