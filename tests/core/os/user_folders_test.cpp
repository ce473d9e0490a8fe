// The user's folders on POSIX systems: HOME and the XDG variables.
#include "core/os/user_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace mmt {
namespace {

// Sets an environment variable for one scope (unset when `value` is null).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Without HOME a shared folder (/tmp) must never stand in for the user's
// own: another user could plant a settings file there.
TEST(UserFolders, ComeFromTheAccountAndIgnoreRelativeXdgValues) {
  ScopedEnv no_cache("XDG_CACHE_HOME", nullptr), no_config("XDG_CONFIG_HOME", nullptr);
  {
    ScopedEnv home("HOME", nullptr);
    const auto cache = user_cache_dir();
    EXPECT_TRUE(cache.is_absolute()) << cache;
    EXPECT_NE(cache.string().rfind(std::filesystem::temp_directory_path().string(), 0), 0u)
        << cache;
    EXPECT_EQ(cache.filename(), "minimap-tracker");
  }
  ScopedEnv home("HOME", "/home/player");
  EXPECT_EQ(user_cache_dir(), std::filesystem::path("/home/player/.cache/minimap-tracker"));
  {
    ScopedEnv relative("XDG_CONFIG_HOME", "conf");
    EXPECT_EQ(user_config_dir(), std::filesystem::path("/home/player/.config/minimap-tracker"));
  }
  ScopedEnv absolute("XDG_CONFIG_HOME", "/srv/conf");
  EXPECT_EQ(user_config_dir(), std::filesystem::path("/srv/conf/minimap-tracker"));
}

}  // namespace
}  // namespace mmt
