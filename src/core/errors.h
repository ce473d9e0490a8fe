#pragma once

// The program's error types. Bad user input (a file, a setting, an image, a
// cache) is reported with a clear message; callers catch at their boundary
// (the start-up failure dialog, the worker's hand-off, a tool's main).

#include <stdexcept>

namespace mmt {

// A start-up failure; what() is the complete user-facing text.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bad settings input (a file, a key, a value of the wrong kind) or a read
// that the record cannot serve.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nothing could be captured (region off screen, display gone, end of a recording).
class CaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nothing to capture for now, and that is no failure: the game window is
// closed, or the minimap is being looked for again after it was resized.
// The frame step answers it with the "waiting" state.
class CaptureUnavailable : public CaptureError {
 public:
  using CaptureError::CaptureError;
};

// An NPZ archive or NPY array that cannot be read or written.
class NpzError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace mmt
