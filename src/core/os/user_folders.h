#pragma once

// Where a packaged program keeps what it writes when its own folder is not
// the user's to write (an installed package in /usr/bin): the user's cache
// and config folders.

#include <filesystem>

namespace mmt {

// $XDG_CACHE_HOME (default ~/.cache), or %LOCALAPPDATA% on Windows, with
// "minimap-tracker" appended. Relative XDG values are ignored, as the XDG
// rules say; without HOME the account's home comes from the system. Throws
// std::runtime_error when the account has no home folder at all.
std::filesystem::path user_cache_dir();
// $XDG_CONFIG_HOME (default ~/.config), or %APPDATA% on Windows, with
// "minimap-tracker" appended; the same rules.
std::filesystem::path user_config_dir();

// True when the program may keep its files in `folder` (a portable install):
// the user can write there and it is not a system folder of installed programs.
bool is_portable_folder(const std::filesystem::path& folder);

// True when this process may create files in `folder`.
bool can_write_folder(const std::filesystem::path& folder);

}  // namespace mmt
