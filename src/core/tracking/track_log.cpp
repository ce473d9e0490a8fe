#include "core/tracking/track_log.h"

#include <chrono>
#include <sstream>

#include "core/map/map_data.h"
#include "core/os/image_file.h"

namespace mmt {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kHeader = "unix_ms,x,y,lost_frames,inertial\n";
}  // namespace

std::int64_t unix_ms_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

TrackLog::TrackLog(const Settings& settings, std::ostream& out) : out_(out) {
  const std::string text = settings.text_or_empty("SIFT_TRACK_LOG_PATH");
  if (is_blank_text(text)) return;
  path_ = fs::absolute(path_from_utf8(text));
  inputs_ = run_input_files(settings);
}

bool TrackLog::open(std::string& error) {
  if (file_) return true;
  file_ = LogFile::open(*path_, {kHeader.substr(0, kHeader.size() - 1), inputs_}, error);
  return file_ && (!file_->was_empty() || file_->append(kHeader, error));
}

void TrackLog::append(std::int64_t unix_ms, const TrackResult& r) {
  if (!path_ || failed_) return;
  std::string error;
  if (open(error)) {
    std::ostringstream line;
    line << unix_ms << ',';
    if (r.x && r.y) line << *r.x;
    line << ',';
    if (r.x && r.y) line << *r.y;
    line << ',' << r.lost_frames << ',' << (r.inertial ? 1 : 0) << '\n';
    if (file_->append(line.str(), error)) return;
  }
  failed_ = true;
  file_.reset();
  out_ << "[track log] cannot write " << path_->string() << " (" << error
       << "); the route is not recorded" << std::endl;
}

}  // namespace mmt
