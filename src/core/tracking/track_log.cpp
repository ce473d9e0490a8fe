#include "core/tracking/track_log.h"

#include <chrono>
#include <system_error>

namespace mmt {
namespace fs = std::filesystem;

std::int64_t unix_ms_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

TrackLog::TrackLog(const Settings& settings, std::ostream& out) : out_(out) {
  const std::string text = settings.text_or_empty("SIFT_TRACK_LOG_PATH");
  if (!is_blank_text(text)) path_ = fs::absolute(text);
}

bool TrackLog::open() {
  if (file_.is_open()) return true;
  std::error_code ec;
  const bool is_new = !fs::exists(*path_, ec) || fs::file_size(*path_, ec) == 0;
  if (!path_->parent_path().empty()) fs::create_directories(path_->parent_path(), ec);
  file_.open(*path_, std::ios::app | std::ios::binary);
  if (!file_) return false;
  if (is_new) file_ << "unix_ms,x,y,lost_frames,inertial\n";
  return static_cast<bool>(file_);
}

void TrackLog::append(std::int64_t unix_ms, const TrackResult& r) {
  if (!path_ || failed_) return;
  if (open()) {
    file_ << unix_ms << ',';
    if (r.x && r.y) file_ << *r.x;
    file_ << ',';
    if (r.x && r.y) file_ << *r.y;
    file_ << ',' << r.lost_frames << ',' << (r.inertial ? 1 : 0) << '\n';
    file_.flush();
    if (file_) return;
  }
  failed_ = true;
  out_ << "[track log] cannot write " << path_->string() << "; the route is not recorded"
       << std::endl;
}

}  // namespace mmt
