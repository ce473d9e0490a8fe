// minimap-replay: runs the tracker on recorded minimap frames (a video or a
// folder of images) and writes one CSV row per frame. It starts up exactly
// as the tracker does (same lines, same anchor cache) and hands each result
// back as the tracker window does, so what it measures is what users get.

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <numeric>
#include <sstream>
#include <vector>

#include <opencv2/core.hpp>

#include "cli_common.h"
#include "core/display/route_plot.h"
#include "core/errors.h"
#include "core/map/anchor_cache.h"
#include "core/map/map_data.h"
#include "core/map/map_set.h"
#include "core/os/console.h"
#include "core/os/image_file.h"
#include "core/os/output_file.h"
#include "core/texts.h"
#include "core/tracking/frame_driver.h"
#include "core/tracking/timing_profile.h"
#include "core/tracking/track_log.h"
#include "core/tracking/tracker.h"
#include "platform/capture_replay.h"

namespace {

constexpr const char* kTool = "minimap-replay";

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: minimap-replay INPUT [--settings FILE] [--out TRACK.csv]\n"
               "                      [--crop LEFT,TOP,WIDTH,HEIGHT] [--plot IMAGE] [-h]\n"
               "       minimap-replay --route-of TRACK.csv --plot IMAGE [--settings FILE]\n\n"
               "Runs the tracker on recorded minimap frames and writes the track as CSV\n"
               "(frame,x,y,lost_frames,inertial,ms).\n\n"
               "  INPUT            a video file, or a folder of images taken in name order\n"
               "  --settings FILE  JSON settings file overriding the built-in settings\n"
               "                   (default: settings.json in the output folder, if present)\n"
               "  --out FILE       write the CSV there instead of to standard output\n"
               "  --crop L,T,W,H   cut this rectangle out of every frame first, for recordings\n"
               "                   of the whole game screen\n"
               "  --plot IMAGE     draw the route on the display map into IMAGE (PNG or JPEG;\n"
               "                   with a map set, IMAGE-ID.png for each map visited):\n"
               "                   fixes magenta, inertial holds orange, a green start and a\n"
               "                   red end; loading screens and jumps break the line\n"
               "  --route-of TRACK draw the route of a track already written (this tool's CSV or\n"
               "                   the tracker's route log, SIFT_TRACK_LOG_PATH) into --plot,\n"
               "                   without replaying anything\n"
               "  -h, --help       show this help and exit\n");
}

struct Options {
  std::filesystem::path input;
  std::optional<std::filesystem::path> settings;
  std::optional<std::filesystem::path> out;
  std::optional<std::filesystem::path> plot;
  std::optional<cv::Rect> crop;
  bool route_only = false;  // --route-of: `input` is a track to draw
};

// "L,T,W,H" of whole numbers that fit an int (no wrapping of 4294967446).
std::optional<cv::Rect> parse_crop(std::string_view text) {
  int v[4];
  for (int i = 0; i < 4; ++i) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v[i]);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (i < 3) {
      if (text.empty() || text.front() != ',') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty() || v[0] < 0 || v[1] < 0 || v[2] < 1 || v[3] < 1) return std::nullopt;
  if (v[0] > INT_MAX - v[2] || v[1] > INT_MAX - v[3]) return std::nullopt;
  return cv::Rect(v[0], v[1], v[2], v[3]);
}

// 0: go on; otherwise the exit status.
int parse_args(int argc, char** argv, Options& o) {
  static const option longopts[] = {{"settings", required_argument, nullptr, 's'},
                                    {"out", required_argument, nullptr, 'o'},
                                    {"crop", required_argument, nullptr, 'c'},
                                    {"plot", required_argument, nullptr, 'p'},
                                    {"route-of", required_argument, nullptr, 'r'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "h", longopts, nullptr)) != -1) {
    switch (c) {
      case 's':
        o.settings = optarg;
        break;
      case 'o':
        o.out = optarg;
        break;
      case 'p':
        o.plot = optarg;
        break;
      case 'c':
        o.crop = parse_crop(optarg);
        if (!o.crop) {
          std::fprintf(
              stderr, "%s: --crop wants LEFT,TOP,WIDTH,HEIGHT (whole numbers, size >= 1)\n", kTool);
          return 2;
        }
        break;
      case 'r':
        o.route_only = true;
        o.input = optarg;
        break;
      case 'h':
        usage(stdout);
        return -1;
      default:
        usage(stderr);
        return 2;
    }
  }
  if (o.route_only) {
    if (argc != optind || !o.plot || o.out || o.crop) {
      std::fprintf(stderr, "%s: --route-of takes --plot (and --settings) only, no INPUT\n", kTool);
      return 2;
    }
    return 0;
  }
  if (argc - optind != 1) {
    std::fprintf(stderr, "%s: expected exactly one INPUT\n", kTool);
    usage(stderr);
    return 2;
  }
  o.input = argv[optind];
  return 0;
}

// Progress on standard error: a live bar on a terminal, a line every few seconds otherwise.
class Progress {
 public:
  explicit Progress(int total) : total_(total), tty_(isatty(STDERR_FILENO) != 0) {}

  void update(int done) {
    const auto now = std::chrono::steady_clock::now();
    const double since = std::chrono::duration<double>(now - last_).count();
    if (since < (tty_ ? 0.1 : 5.0)) return;
    last_ = now;
    const double fps = done / std::max(1e-9, std::chrono::duration<double>(now - start_).count());
    if (tty_) {
      std::ostringstream bar;
      if (total_ > 0) {
        const int width = 30, filled = std::min(width, done * width / total_);
        bar << "[" << std::string(filled, '#') << std::string(width - filled, '.') << "] " << done
            << "/" << total_;
      } else {
        bar << done << " frames";
      }
      std::fprintf(stderr, "\r%s  %.1f fps ", bar.str().c_str(), fps);
    } else {
      if (total_ > 0) {
        std::fprintf(stderr, "%s: %d/%d frames, %.1f fps\n", kTool, done, total_, fps);
      } else {
        std::fprintf(stderr, "%s: %d frames, %.1f fps\n", kTool, done, fps);
      }
    }
    std::fflush(stderr);
  }
  void finish() {
    if (tty_) std::fprintf(stderr, "\n");
  }

 private:
  int total_;
  bool tty_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_{};
};

std::string csv_row(int frame, const mmt::TrackResult& r, double ms) {
  std::ostringstream os;
  os << frame << ',';
  if (r.x) os << *r.x;
  os << ',';
  if (r.y) os << *r.y;
  os << ',' << r.lost_frames << ',' << (r.inertial ? 1 : 0) << ',' << std::fixed
     << std::setprecision(2) << ms;
  mmt::append_state_columns(os, r);
  return os.str();
}

// Frame counts and times of one replay.
struct Tally {
  int frames = 0, fixes = 0, holds = 0, none = 0, failures = 0;
  mmt::Tracker::SiftFreeFrames sift_free;
  std::vector<double> ms, cpu_ms;
  std::vector<std::optional<mmt::RoutePoint>> route;
  std::vector<std::string> route_map;  // the map of each route point
  // Per map that learnt a look other than plain grey: the first frame matched in it.
  std::vector<std::pair<std::string, int>> look_from;

  void note_looks(const mmt::Tracker& tracker, const mmt::MapSet& data) {
    for (std::size_t i = 0; i < data.maps.size(); ++i) {
      const std::string& id = data.maps[i].maps.id;
      const bool known = std::any_of(look_from.begin(), look_from.end(),
                                     [&](const auto& seen) { return seen.first == id; });
      if (!known && tracker.look(static_cast<int>(i)).in_use()) look_from.emplace_back(id, frames);
    }
  }

  void count(const mmt::TrackResult& r, double step_ms, double step_cpu_ms) {
    ms.push_back(step_ms);
    cpu_ms.push_back(step_cpu_ms);
    route_map.push_back(r.map);
    if (r.x && r.y) {
      route.push_back(mmt::RoutePoint{{*r.x, *r.y}, r.inertial});
    } else {
      route.emplace_back();
    }
    if (!r.x) {
      ++none;
    } else if (r.inertial) {
      ++holds;
    } else {
      ++fixes;
    }
  }
  std::string summary() const {
    std::ostringstream os;
    os << kTool << ": " << frames << " frames, " << fixes << " fixes, " << holds
       << " inertial holds, " << none << " no position";
    if (failures) os << ", " << failures << " failed";
    os << std::fixed << std::setprecision(2) << "; frame step median " << mmt::percentile(ms, 0.5)
       << " ms, p95 " << mmt::percentile(ms, 0.95) << " ms; CPU time (all threads) median "
       << mmt::percentile(cpu_ms, 0.5) << " ms, p95 " << mmt::percentile(cpu_ms, 0.95)
       << " ms, mean " << std::accumulate(cpu_ms.begin(), cpu_ms.end(), 0.0) / cpu_ms.size()
       << " ms; without SIFT: " << sift_free.unchanged << " unchanged, " << sift_free.probed
       << " probed";
    for (const auto& [id, frame] : look_from)
      os << "; map " << id << " matched in its learnt look from frame " << frame;
    os << "\n";
    return os.str();
  }
};

// The route of a track CSV (ours, or the tracker's route log) by its
// header's column names; rows without a map column lie on `first_map`.
// False after a message naming the line.
bool read_route(const std::filesystem::path& path, const std::string& first_map, Tally& tally) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  const auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "%s: --route-of %s: %s\n", kTool, path.string().c_str(), why.c_str());
    return false;
  };
  if (!in || !std::getline(in, line)) return fail("cannot be read");
  const auto split = [](const std::string& text) {
    std::vector<std::string> cells;
    std::stringstream ss(text);
    for (std::string cell; std::getline(ss, cell, ',');) cells.push_back(cell);
    if (!text.empty() && text.back() == ',') cells.emplace_back();
    return cells;
  };
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const auto header = split(line);
  const auto column = [&](const char* name) -> std::ptrdiff_t {
    const auto it = std::find(header.begin(), header.end(), name);
    return it == header.end() ? -1 : it - header.begin();
  };
  const auto cx = column("x"), cy = column("y"), ci = column("inertial"), cm = column("map");
  if (cx < 0 || cy < 0 || ci < 0) return fail("no x, y and inertial columns in its header");
  for (int number = 2; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto cells = split(line);
    if (cells.size() < header.size()) return fail("line " + std::to_string(number) + " is short");
    const std::string& xs = cells[std::size_t(cx)];
    const std::string& ys = cells[std::size_t(cy)];
    int x = 0, y = 0;
    const bool placed = !xs.empty() && !ys.empty();
    if (placed && (std::from_chars(xs.data(), xs.data() + xs.size(), x).ec != std::errc() ||
                   std::from_chars(ys.data(), ys.data() + ys.size(), y).ec != std::errc()))
      return fail("line " + std::to_string(number) + " has no whole-number position");
    tally.route_map.push_back(cm >= 0 ? cells[std::size_t(cm)] : first_map);
    if (placed) {
      tally.route.push_back(mmt::RoutePoint{{x, y}, cells[std::size_t(ci)] == "1"});
    } else {
      tally.route.emplace_back();
    }
  }
  return true;
}

// The frame cut to --crop, or nullopt (after a message) when the crop does not fit.
std::optional<cv::Mat> cropped(const cv::Mat& img, const Options& opt, const std::string& name) {
  if (!opt.crop) return img;
  if ((*opt.crop & cv::Rect(0, 0, img.cols, img.rows)) != *opt.crop) {
    std::fprintf(stderr, "%s: crop rectangle %d,%d,%d,%d lies outside the %dx%d frame %s\n", kTool,
                 opt.crop->x, opt.crop->y, opt.crop->width, opt.crop->height, img.cols, img.rows,
                 name.c_str());
    return std::nullopt;
  }
  return img(*opt.crop).clone();
}

// Every file the run reads: the recording (each frame of a folder), the
// settings file, the maps, the anchor cache and the profile log.
std::vector<std::filesystem::path> run_inputs(const Options& opt, const mmt::Settings& s) {
  namespace fs = std::filesystem;
  std::vector<fs::path> in{opt.input};
  std::error_code ec;
  if (fs::is_directory(opt.input, ec))
    for (const auto& e : fs::directory_iterator(opt.input, ec)) in.push_back(e.path());
  in.push_back(opt.settings ? *opt.settings
                            : mmt::path_from_utf8(s.required_text("_OUT")) / "settings.json");
  for (const char* key :
       {"LOGIC_MAP_PATH", "DISPLAY_MAP_PATH", "LOGIC_MAP_MASK_PATH", "SIFT_TRACK_PROFILE_LOG_PATH"})
    if (auto text = s.text_or_none(key)) in.emplace_back(*text);
  in.push_back(mmt::sift_anchors_cache_path(s));
  for (auto& f : mmt::map_set_files(s)) in.push_back(std::move(f));
  return in;
}

// Runs the frame step once per frame of `source`, writing a CSV row each.
// Returns the exit status.
int replay(mmt::ReplaySource& source, const Options& opt, const mmt::Settings& settings,
           const mmt::MapSet& data, std::ostream& csv, Tally& tally) {
  auto slot = std::make_shared<cv::Mat>();
  std::optional<mmt::Tracker> tracker;
  Progress progress(source.frame_count());
  mmt::FailureLines failure_lines;
  csv << "frame,x,y,lost_frames,inertial,ms,map,state,confidence,seq\n";
  for (;;) {
    std::optional<cv::Mat> frame;
    try {
      frame = source.next();
    } catch (const mmt::CaptureError& e) {
      progress.finish();
      std::fprintf(stderr, "%s: %s\n", kTool, e.what());
      return 1;
    }
    if (!frame) break;
    const auto img = cropped(*frame, opt, source.current_name());
    if (!img) return 1;
    *slot = *img;
    if (!tracker) {
      const mmt::MinimapRegion region{0, 0, img->cols, img->rows};
      tracker.emplace(
          settings, data, region, [slot] { return std::make_unique<mmt::SlotCapture>(slot); },
          std::cerr);
      // A fixed seed asks for a replay that repeats exactly: the whole-map
      // frames then always search the full-map index, which a run otherwise
      // builds beside its first frames and may or may not have ready.
      if (mmt::setting_int(settings, "SIFT_RANDOM_SEED") != 0) tracker->wait_for_full_map_index();
      mmt::write_profile_run_header(settings, std::cerr);
    }
    const auto t0 = std::chrono::steady_clock::now();
    // The process's CPU time on POSIX systems: every thread the step uses.
    const std::clock_t c0 = std::clock();
    const mmt::FrameOutcome step = mmt::run_frame_step(*tracker);
    if (step.failure) {
      // As in the tracker window: the failure is reported, the lock stays.
      for (const std::string& line : failure_lines.failed(*step.failure))
        std::cerr << line << std::endl;
      ++tally.failures;
      csv << csv_row(tally.frames++, step.result, 0.0) << '\n';
      continue;
    }
    const mmt::TrackResult& r = step.result;
    for (const std::string& line : failure_lines.succeeded()) std::cerr << line << std::endl;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    tracker->store_result(r);
    tally.count(r, ms, cpu_ms);
    tally.note_looks(*tracker, data);
    csv << csv_row(tally.frames++, r, ms) << '\n';
    progress.update(tally.frames);
  }
  progress.finish();
  // A run of failures up to the last frame still gets its count.
  for (const std::string& line : failure_lines.succeeded()) std::cerr << line << std::endl;
  if (const std::string note = source.shortfall(); !note.empty())
    std::fprintf(stderr, "%s: warning: %s\n", kTool, note.c_str());
  if (tracker) tally.sift_free = tracker->sift_free_frames();
  return 0;
}

// 0, or (after a message) 2 when `target` is one of the run's inputs.
int refuse_input_as_output(const char* option, const std::filesystem::path& target,
                           const Options& opt, const mmt::Settings& settings) {
  const auto clash = mmt::clashing_input(target, run_inputs(opt, settings));
  if (clash.empty()) return 0;
  std::fprintf(stderr, "%s: %s %s is one of the run's inputs (%s); refusing to write over it\n",
               kTool, option, target.string().c_str(), clash.string().c_str());
  return 2;
}

// True when two output names would land on one file: the same existing file,
// or the same place for a file not made yet.
bool names_same_target(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec1, ec2;
  const auto ca = std::filesystem::weakly_canonical(std::filesystem::absolute(a), ec1);
  const auto cb = std::filesystem::weakly_canonical(std::filesystem::absolute(b), ec2);
  return mmt::same_file(a, b) || (!ec1 && !ec2 && ca == cb);
}

// The track never goes over one of the run's own inputs, and is written
// whole or not at all. 0, or the exit status.
int open_output(const Options& opt, const mmt::Settings& settings,
                std::unique_ptr<mmt::OutputFile>& file_out) {
  if (const int rc = refuse_input_as_output("--out", *opt.out, opt, settings); rc != 0) return rc;
  try {
    file_out = std::make_unique<mmt::OutputFile>(*opt.out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kTool, e.what());
    return 1;
  }
  return 0;
}

// One route picture, written whole or not at all. 0, or the exit status.
int write_plot_file(const std::filesystem::path& path, const mmt::RoutePlot& plot) {
  try {
    mmt::write_image_file(path, plot.image);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: --plot %s: %s\n", kTool, path.string().c_str(), e.what());
    return 1;
  }
  std::fprintf(stderr, "%s: route drawn into %s (%dx%d)\n", kTool, path.string().c_str(),
               plot.image.cols, plot.image.rows);
  return 0;
}

// The route pictures, one per map visited. 0, or the exit status.
int write_plot(const Options& opt, const mmt::Settings& settings, const mmt::MapSet& data,
               const Tally& tally) {
  bool any = false;
  for (const mmt::MapData& d : data.maps) {
    // The route on this map alone: positions on other maps break its line.
    std::vector<std::optional<mmt::RoutePoint>> route = tally.route;
    for (std::size_t i = 0; i < route.size(); ++i)
      if (tally.route_map[i] != d.maps.id) route[i].reset();
    const mmt::RoutePlot plot = mmt::plot_route(
        d.maps.display_map_bgr, route, settings.real_or("SIFT_DISPLAY_TELEPORT_PX", 200.0));
    if (plot.image.empty()) continue;
    any = true;
    const auto path = mmt::path_for_map(*opt.plot, data, d.maps.id);
    if (path != *opt.plot) {
      if (const int rc = refuse_input_as_output("--plot", path, opt, settings); rc != 0) return rc;
    }
    if (const int rc = write_plot_file(path, plot); rc != 0) return rc;
  }
  if (!any) {
    std::fprintf(stderr, "%s: no position to plot; %s not written\n", kTool,
                 opt.plot->string().c_str());
    return 1;
  }
  return 0;
}

// 0, or (after a message) 2 when --plot cannot name a picture.
int check_plot_name(const Options& opt, const mmt::Settings& settings) {
  if (!mmt::can_write_image(*opt.plot)) {
    std::fprintf(stderr, "%s: --plot wants an image file name ending in .png or .jpg\n", kTool);
    return 2;
  }
  return refuse_input_as_output("--plot", *opt.plot, opt, settings);
}

// --route-of: the route pictures of a track already written.
int draw_route_of(const Options& opt, const mmt::Settings& settings) {
  if (const int rc = check_plot_name(opt, settings); rc != 0) return rc;
  mmt::MapSet data;
  try {
    data = mmt::load_map_set(settings, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << mmt::texts::kStartupFailed << e.what() << "\n";
    return 1;
  }
  Tally tally;
  if (!read_route(opt.input, data.maps.front().maps.id, tally)) return 1;
  return write_plot(opt, settings, data, tally);
}

}  // namespace

int main(int argc, char** argv) {
  mmt::prepare_console_output();
  Options opt;
  if (int rc = parse_args(argc, argv, opt); rc != 0) return rc < 0 ? 0 : rc;
  auto settings = mmt::cli::load_tool_settings(opt.settings, kTool);
  if (!settings) return 1;
  cv::setUseOptimized(true);

  if (opt.route_only) return draw_route_of(opt, *settings);

  std::unique_ptr<mmt::ReplaySource> source;
  try {
    source = mmt::ReplaySource::open(opt.input);
  } catch (const mmt::CaptureError& e) {
    std::fprintf(stderr, "%s: %s\n", kTool, e.what());
    return 1;
  }

  if (opt.plot) {
    if (const int rc = check_plot_name(opt, *settings); rc != 0) return rc;
    if (opt.out && names_same_target(*opt.plot, *opt.out)) {
      std::fprintf(stderr, "%s: --plot and --out name the same file\n", kTool);
      return 2;
    }
  }
  std::unique_ptr<mmt::OutputFile> file_out;
  if (opt.out) {
    if (const int rc = open_output(opt, *settings, file_out); rc != 0) return rc;
  }
  std::ostream* csv = file_out ? &file_out->stream() : &std::cout;

  // Start-up lines go to standard error so that the CSV can use standard output.
  mmt::MapSet data;
  try {
    data = mmt::load_map_set(*settings, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << mmt::texts::kStartupFailed << e.what() << "\n";
    return 1;
  }

  Tally tally;
  if (const int rc = replay(*source, opt, *settings, data, *csv, tally); rc != 0) return rc;
  if (tally.frames == 0) {
    std::fprintf(stderr, "%s: %s holds no frames\n", kTool, opt.input.string().c_str());
    return 1;
  }
  std::cerr << tally.summary();
  // The track first: a route picture that cannot be drawn costs only itself.
  try {
    if (file_out) file_out->commit();
    std::cout.flush();
    if (!std::cout) throw std::runtime_error("cannot write the track to standard output");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kTool, e.what());
    return 1;
  }
  if (opt.plot) {
    if (const int rc = write_plot(opt, *settings, data, tally); rc != 0) return rc;
  }
  if (tally.failures == tally.frames) {
    std::fprintf(stderr, "%s: all %d frame steps failed\n", kTool, tally.failures);
    return 1;
  }
  return 0;
}
