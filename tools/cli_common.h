#pragma once

// Small pieces the command-line tools share.

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>

#include "core/errors.h"
#include "core/settings/settings_file.h"
#include "core/tracking/tracking_options.h"

namespace mmt::cli {

// Seconds since `start` on the monotonic clock.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The settings record for a tool; prints the error and returns nullopt on bad input.
inline std::optional<Settings> load_tool_settings(const std::optional<std::filesystem::path>& file,
                                                  const char* tool) {
  try {
    Settings s = load_settings(file);
    TrackingOptions::from_settings(s).check();  // limits that contradict each other
    return s;
  } catch (const SettingsError& e) {
    std::cerr << tool << ": " << e.what() << "\n";
    return std::nullopt;
  }
}

}  // namespace mmt::cli
