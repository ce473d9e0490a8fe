#pragma once

// The route log: one CSV line per result hand-off, appended to the file named
// by SIFT_TRACK_LOG_PATH, so that a recorded route joins with other records
// by wall-clock time. A file that cannot be written is reported once and
// tracking goes on. Only a route log is ever appended to: a path naming a
// FIFO, a device, a folder, another file or one of the run's inputs is
// refused with its reason (see LogFile).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/os/log_file.h"
#include "core/settings/config.h"
#include "core/types.h"

namespace mmt {

class TrackLog {
 public:
  // Off when the setting has no value or is blank. Messages go to `out`.
  TrackLog(const Settings& settings, std::ostream& out);
  bool enabled() const { return path_.has_value(); }
  // Appends "unix_ms,x,y,lost_frames,inertial,map,state,confidence,seq"
  // (header first when the file is new; x and y empty when absent) and
  // flushes. A log begun by an older version, with only the first five
  // columns, goes on with five.
  void append(std::int64_t unix_ms, const TrackResult& r);

 private:
  bool open(std::string& error);
  bool short_rows_ = false;  // the file's header has the first five columns only
  std::optional<std::filesystem::path> path_;
  std::vector<std::filesystem::path> inputs_;
  std::ostream& out_;
  std::optional<LogFile> file_;
  bool failed_ = false;  // reported once; no further attempts
};

// The columns a result adds after the position ones in the route log and the
// replay CSV: ",map,state,confidence,seq" (confidence to three decimals).
void append_state_columns(std::ostream& row, const TrackResult& r);

// Milliseconds since 1970-01-01 UTC on the wall clock.
std::int64_t unix_ms_now();

}  // namespace mmt
