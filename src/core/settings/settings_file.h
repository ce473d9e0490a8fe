#pragma once

// The optional JSON settings file that overrides compiled-in values.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings/config.h"

namespace mmt {

// The known key closest to `key` by edit distance (for "did you mean").
std::string closest_setting_key(std::string_view key);

// Applies a JSON settings file (an object of key: value) over `settings`.
// Relative path values are taken relative to the file's folder. A bad file
// throws SettingsError and changes nothing.
void apply_settings_file(Settings& settings, const std::filesystem::path& file);

// The record the tools start from: the compiled-in values, then `file` when
// given, else "settings.json" in the output folder when that exists.
Settings load_settings(const std::optional<std::filesystem::path>& file);

}  // namespace mmt
