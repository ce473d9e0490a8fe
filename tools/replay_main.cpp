// minimap-replay: runs the tracker on recorded minimap frames (a video or a
// folder of images) and writes one CSV row per frame. It starts up exactly
// as the tracker does (same lines, same anchor cache) and hands each result
// back as the tracker window does, so what it measures is what users get.

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <vector>

#include <opencv2/core.hpp>

#include "cli_common.h"
#include "core/errors.h"
#include "core/map/map_data.h"
#include "core/tracking/timing_profile.h"
#include "core/tracking/tracker.h"
#include "platform/capture_replay.h"

namespace {

constexpr const char* kTool = "minimap-replay";

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: minimap-replay INPUT [--settings FILE] [--out TRACK.csv]\n"
               "                      [--crop LEFT,TOP,WIDTH,HEIGHT] [-h]\n\n"
               "Runs the tracker on recorded minimap frames and writes the track as CSV\n"
               "(frame,x,y,lost_frames,inertial,ms).\n\n"
               "  INPUT            a video file, or a folder of images taken in name order\n"
               "  --settings FILE  JSON settings file overriding the built-in settings\n"
               "                   (default: settings.json in the output folder, if present)\n"
               "  --out FILE       write the CSV there instead of to standard output\n"
               "  --crop L,T,W,H   cut this rectangle out of every frame first, for recordings\n"
               "                   of the whole game screen\n"
               "  -h, --help       show this help and exit\n");
}

struct Options {
  std::filesystem::path input;
  std::optional<std::filesystem::path> settings;
  std::optional<std::filesystem::path> out;
  std::optional<cv::Rect> crop;
};

std::optional<cv::Rect> parse_crop(const char* text) {
  int l, t, w, h;
  char tail;
  if (std::sscanf(text, "%d,%d,%d,%d%c", &l, &t, &w, &h, &tail) != 4) return std::nullopt;
  if (l < 0 || t < 0 || w < 1 || h < 1) return std::nullopt;
  return cv::Rect(l, t, w, h);
}

// 0: go on; otherwise the exit status.
int parse_args(int argc, char** argv, Options& o) {
  static const option longopts[] = {{"settings", required_argument, nullptr, 's'},
                                    {"out", required_argument, nullptr, 'o'},
                                    {"crop", required_argument, nullptr, 'c'},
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
      case 'c':
        o.crop = parse_crop(optarg);
        if (!o.crop) {
          std::fprintf(
              stderr, "%s: --crop wants LEFT,TOP,WIDTH,HEIGHT (whole numbers, size >= 1)\n", kTool);
          return 2;
        }
        break;
      case 'h':
        usage(stdout);
        return -1;
      default:
        usage(stderr);
        return 2;
    }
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
  return os.str();
}

// Frame counts and times of one replay.
struct Tally {
  int frames = 0, fixes = 0, holds = 0, none = 0, failures = 0;
  std::vector<double> ms;

  void count(const mmt::TrackResult& r, double step_ms) {
    ms.push_back(step_ms);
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
       << " ms, p95 " << mmt::percentile(ms, 0.95) << " ms\n";
    return os.str();
  }
};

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

// Runs the frame step once per frame of `source`, writing a CSV row each.
// Returns the exit status.
int replay(mmt::ReplaySource& source, const Options& opt, const mmt::Settings& settings,
           const mmt::MapData& data, std::ostream& csv, Tally& tally) {
  auto slot = std::make_shared<cv::Mat>();
  std::optional<mmt::Tracker> tracker;
  Progress progress(source.frame_count());
  csv << "frame,x,y,lost_frames,inertial,ms\n";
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
          settings, data.maps, data.anchors, region,
          [slot] { return std::make_unique<mmt::SlotCapture>(slot); }, std::cerr);
      mmt::write_profile_run_header(settings, std::cerr);
    }
    const auto t0 = std::chrono::steady_clock::now();
    mmt::TrackResult r;
    try {
      r = tracker->_run_tracking_core();
    } catch (const std::exception& e) {
      // As in the tracker window: the failure is reported, the lock stays.
      std::cerr << "跟踪线程异常: " << e.what() << std::endl;
      ++tally.failures;
      r = {std::nullopt, std::nullopt, tracker->lock().lost_frames, false};
      csv << csv_row(tally.frames++, r, 0.0) << '\n';
      continue;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    tracker->store_result(r);
    tally.count(r, ms);
    csv << csv_row(tally.frames++, r, ms) << '\n';
    progress.update(tally.frames);
  }
  progress.finish();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (int rc = parse_args(argc, argv, opt); rc != 0) return rc < 0 ? 0 : rc;
  auto settings = mmt::cli::load_tool_settings(opt.settings, kTool);
  if (!settings) return 1;
  cv::setUseOptimized(true);

  std::unique_ptr<mmt::ReplaySource> source;
  try {
    source = mmt::ReplaySource::open(opt.input);
  } catch (const mmt::CaptureError& e) {
    std::fprintf(stderr, "%s: %s\n", kTool, e.what());
    return 1;
  }

  std::ofstream file_out;
  std::ostream* csv = &std::cout;
  if (opt.out) {
    file_out.open(*opt.out, std::ios::binary | std::ios::trunc);
    if (!file_out) {
      std::fprintf(stderr, "%s: cannot write %s\n", kTool, opt.out->string().c_str());
      return 1;
    }
    csv = &file_out;
  }

  // Start-up lines go to standard error so that the CSV can use standard output.
  mmt::MapData data;
  try {
    data = mmt::load_map_data(*settings, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "程序启动失败：\n" << e.what() << "\n";
    return 1;
  }

  Tally tally;
  if (const int rc = replay(*source, opt, *settings, data, *csv, tally); rc != 0) return rc;
  csv->flush();
  if (tally.frames == 0) {
    std::fprintf(stderr, "%s: %s holds no frames\n", kTool, opt.input.string().c_str());
    return 1;
  }
  std::cerr << tally.summary();
  return 0;
}
