/*
 * Turns the stage times of a frame step into one text line and appends it to a log, prints it, or
 * both. The run header and the step lines go through the same append helper, which opens and
 * closes the file for each write. A failed write is reported on the given stream and doesn't stop
 * the caller. The percentile helper stands apart and works on any list of numbers.
 */
#include "core/tracking/timing_profile.h"

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <vector>

#include "core/map/map_data.h"
#include "core/os/image_file.h"
#include "core/os/log_file.h"

namespace mmt {
namespace fs = std::filesystem;

namespace {

// Appends `text` to the profile log at `path` (opened and closed for this
// write), never to one of `inputs`. Returns an empty string on success, else
// the reason.
std::string append_text(const std::vector<fs::path>& inputs, const fs::path& path,
                        const std::string& text) {
  return append_to_log(path, text, {"[SIFT profile]", inputs});
}

}  // namespace

std::string quoted_path_literal(const std::string& path) {
  std::string out = "'";
  for (char c : path) {
    // A backslash goes before each quote or backslash, so it's comes out as 'it\'s'.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string format_profile_line(const ProfileOptions& options, const StageTimes& times, int nq,
                                int nt) {
  std::ostringstream os;
  os << std::fixed << std::setprecision(1);
  // The label is worked out from nt and the threshold; the search itself doesn't report which
  // matcher ran.
  const char* matcher = nt < options.use_bf_below ? "bf" : "flann";
  os << "[SIFT profile] total=" << times.total << "ms grab=" << times.grab << " prep=" << times.prep
     << " sift_q=" << times.sift_q << " train=" << times.train << " knn(" << matcher
     << ")=" << times.knn << " ratio=" << times.ratio << " pose=" << times.pose
     << " tmpl=" << times.tmpl << " | nq=" << nq << " nt=" << nt;
  return os.str();
}

void write_profile_line_if_due(const ProfileOptions& options, std::int64_t profile_i,
                               const StageTimes& times, int nq, int nt, std::ostream& out) {
  auto every = options.every;
  // A zero or negative interval would break the remainder below, so it counts as each step.
  if (every <= 0) every = 1;
  // The first step is written whatever the interval, so with 50 the lines come at steps 1, 50, 100
  // and so on.
  if (!(profile_i == 1 || profile_i % every == 0)) return;
  const std::string line = format_profile_line(options, times, nq, nt);
  if (!is_blank_text(options.log_path)) {
    const fs::path path = fs::absolute(options.log_path);
    const std::string err = append_text(options.log_inputs, path, line + "\n");
    if (!err.empty())
      out << "[SIFT profile] 无法写入日志 " << quoted_path_literal(path.string()) << ": " << err
          << std::endl;
  }
  // Printing doesn't depend on the log: the line still appears when the file can't be written.
  if (options.print) out << line << std::endl;
}

void write_profile_run_header(const Settings& settings, std::ostream& out) {
  if (!settings.flag("SIFT_TRACK_PROFILE", false)) return;
  const std::string text = settings.text_or_empty("SIFT_TRACK_PROFILE_LOG_PATH");
  if (is_blank_text(text)) return;
  const fs::path path = fs::absolute(path_from_utf8(text));
  // The leading newline sets this run apart from the lines of an earlier one.
  const std::string err = append_text(run_input_files(settings), path,
                                      "\n[SIFT profile] --- session " + log_time_text() + " ---\n");
  if (err.empty()) {
    out << "SIFT 分段计时已开启，日志文件: " << path.string() << std::endl;
  } else {
    out << "SIFT 分段计时：无法写入日志文件 " << quoted_path_literal(path.string()) << ": " << err
        << std::endl;
  }
}

// Sorts its own copy, so the caller's order is kept. For 10, 20, 40 and p = 0.9 the position is
// 1.8, which gives 20 + 20 * 0.8 = 36. p must lie in 0 to 1, or the index leaves the list.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const double pos = p * static_cast<double>(values.size() - 1);
  const auto lo = static_cast<std::size_t>(pos);
  // At p = 1 lo is already the last rank, so hi is held there.
  const auto hi = std::min(lo + 1, values.size() - 1);
  return values[lo] + (values[hi] - values[lo]) * (pos - static_cast<double>(lo));
}

}  // namespace mmt
