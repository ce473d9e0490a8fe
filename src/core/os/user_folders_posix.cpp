#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "core/os/user_folders.h"

namespace mmt {
namespace fs = std::filesystem;

namespace {

// The XDG rules: a relative value is invalid and is ignored.
fs::path from_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return {};
  fs::path p(v);
  return p.is_absolute() ? p : fs::path();
}

// The account's own home: $HOME, else the system's record of the account.
// Never a shared folder such as /tmp, where another user could plant files.
fs::path home() {
  if (fs::path h = from_env("HOME"); !h.empty()) return h;
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(std::size_t(size > 0 ? size : 16384));
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      fs::path(found->pw_dir).is_absolute())
    return found->pw_dir;
  throw std::runtime_error("this account has no home folder (HOME is not set)");
}

}  // namespace

fs::path user_cache_dir() {
  fs::path base = from_env("XDG_CACHE_HOME");
  if (base.empty()) base = home() / ".cache";
  return base / "minimap-tracker";
}

fs::path user_config_dir() {
  fs::path base = from_env("XDG_CONFIG_HOME");
  if (base.empty()) base = home() / ".config";
  return base / "minimap-tracker";
}

bool can_write_folder(const fs::path& folder) { return access(folder.c_str(), W_OK) == 0; }

}  // namespace mmt
