#pragma once

// The launch sequence: command line, DPI awareness, the hidden root window,
// the loading window while the maps and anchors load, the start-up failure
// dialog, and the event loop until the tracker window is closed.

#include <filesystem>
#include <optional>
#include <string>

namespace mmt {

struct LaunchOptions {
  bool no_pick = false;  // --no-pick: MINIMAP, no countdown and no picker
  // --auto: the minimap found on the screen, the picker only when it is not.
  bool find = false;
  bool print_settings = false;                    // --print-settings: the settings, then exit
  std::optional<std::filesystem::path> settings;  // --settings FILE
};

// Either options, or the exit status after help (0) or a usage error (2),
// with the text printed. Runs before any window exists.
struct ParsedLaunch {
  std::optional<LaunchOptions> options;
  int exit_status = 0;
};
ParsedLaunch parse_launch_args(int argc, char** argv);

// Runs the whole sequence. Help, usage errors, a missing display and a bad
// settings file return their exit status; otherwise the process ends when the event loop does
// (without waiting for worker threads, see the definition).
int run_with_screen_pick(int argc, char** argv, const std::string& title_hint);

}  // namespace mmt
