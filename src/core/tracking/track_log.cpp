/*
 * Appends one CSV row per result to the route log. The constructor only settles the path; the file
 * is opened at the first row and then kept open. At that point a new file gets the full header,
 * while an existing one decides whether rows have five columns or nine. The first failure closes
 * the file and turns later calls into no-ops.
 */
#include "core/tracking/track_log.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/map/map_data.h"
#include "core/os/image_file.h"

namespace mmt {
namespace fs = std::filesystem;

namespace {
// Logs written before the result's state columns existed start with the
// first five: they are still ours and are continued as they are.
constexpr std::string_view kSignature = "unix_ms,x,y,lost_frames,inertial";
constexpr std::string_view kHeader = "unix_ms,x,y,lost_frames,inertial,map,state,confidence,seq\n";

// Judges by the first line that isn't blank, without its carriage return. The match is exact, so
// the longer header, which begins with the same five names, gives false.
bool starts_with_short_header(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    return line == kSignature;
  }
  return false;
}
}  // namespace

void append_state_columns(std::ostream& row, const TrackResult& r) {
  char confidence[16];
  std::snprintf(confidence, sizeof confidence, "%.3f", r.confidence);
  row << ',' << r.map << ',' << track_state_name(r.state) << ',' << confidence << ',' << r.seq;
}

std::int64_t unix_ms_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

TrackLog::TrackLog(const Settings& settings, std::ostream& out) : out_(out) {
  const std::string text = settings.text_or_empty("SIFT_TRACK_LOG_PATH");
  if (is_blank_text(text)) return;
  // Made absolute once, so a later change of working directory doesn't move the log.
  path_ = fs::absolute(path_from_utf8(text));
  inputs_ = run_input_files(settings);
}

bool TrackLog::open(std::string& error) {
  if (file_) return true;
  file_ = LogFile::open(*path_, {kSignature, inputs_}, error);
  if (!file_) return false;
  if (file_->was_empty()) return file_->append(kHeader, error);
  short_rows_ = starts_with_short_header(*path_);
  return true;
}

void TrackLog::append(std::int64_t unix_ms, const TrackResult& r) {
  if (!path_ || failed_) return;
  std::string error;
  if (open(error)) {
    std::ostringstream line;
    line << unix_ms << ',';
    // A coordinate is written only when both exist; the commas stay, so the columns keep their
    // places.
    if (r.x && r.y) line << *r.x;
    line << ',';
    if (r.x && r.y) line << *r.y;
    line << ',' << r.lost_frames << ',' << (r.inertial ? 1 : 0);
    if (!short_rows_) append_state_columns(line, r);
    line << '\n';
    if (file_->append(line.str(), error)) return;
  }
  // Reached when either the open or the write failed; error holds the reason.
  failed_ = true;
  file_.reset();
  out_ << "[track log] cannot write " << path_->string() << " (" << error
       << "); the route is not recorded" << std::endl;
}

}  // namespace mmt
