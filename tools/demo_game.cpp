// minimap-demo-game: a stand-in for a game, for the demo and the end-to-end
// test. Its window shows a round minimap rendered from the sample logic map
// at a fixed place, turning with a walk; halfway a loading screen (black)
// and a jump elsewhere (a teleport), later a menu panel over the minimap for
// a while. Every frame it shows is written to a truth log with the
// wall-clock time, so that the tracker's track log can be scored against it.

#include <getopt.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include <QApplication>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/qt_image.h"
#include "core/settings/window_geometry.h"
#include "core/tracking/track_log.h"
#include "platform/screen_capture.h"
#include "sample/minimap_render.h"

namespace {

namespace fs = std::filesystem;
using mmt::sample::FrameKind;

struct Options {
  fs::path maps;  // folder with logic.png and settings.json
  double seconds = 20.0;
  fs::path truth = "truth-live.csv";
  std::optional<fs::path> settings_out;  // tracker settings pointing at our minimap
  std::optional<fs::path> track_log;     // SIFT_TRACK_LOG_PATH for those settings
  std::optional<fs::path> screenshot;    // of the tracker window, taken at the end
  std::string tracker_geometry = "400x400+1500+100";
  std::optional<fs::path> wander;  // the window moves, then grows; logged here
  bool recording = false;          // MAPS_DIR is a recording: its frames are shown
  unsigned seed = 11;
};

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: minimap-demo-game MAPS_DIR [--seconds S] [--truth FILE]\n"
               "                         [--settings-out FILE] [--track-log FILE]\n"
               "                         [--screenshot FILE] [--tracker-geometry WxH+X+Y]\n"
               "                         [--wander EVENTS.csv] [--recording]\n\n"
               "Shows a moving, turning minimap rendered from MAPS_DIR/logic.png for S seconds\n"
               "(default 20) and logs what it showed (unix_ms,x,y,kind) to --truth.\n"
               "--settings-out writes tracker settings whose MINIMAP is the minimap on screen;\n"
               "--screenshot saves the screen under the tracker window at the end.\n"
               "--wander moves the window at 30 %% of the run and makes it larger at 58 %%\n"
               "(the minimap stays at the top right), logs when (unix_ms,event,left,top,\n"
               "width,height of the window) to EVENTS.csv, and the settings written name\n"
               "the window (SIFT_GAME_WINDOW) so that the tracker follows it.\n"
               "--recording: MAPS_DIR is a recording of minimap-sample-data (frames/,\n"
               "truth.csv, settings.json; a map set's too): its frames are shown at 30 per\n"
               "second instead, and the truth log gains the map of each.\n");
}

int parse_args(int argc, char** argv, Options& o) {
  static const option longopts[] = {{"seconds", required_argument, nullptr, 's'},
                                    {"truth", required_argument, nullptr, 't'},
                                    {"settings-out", required_argument, nullptr, 'o'},
                                    {"track-log", required_argument, nullptr, 'l'},
                                    {"screenshot", required_argument, nullptr, 'p'},
                                    {"tracker-geometry", required_argument, nullptr, 'g'},
                                    {"wander", required_argument, nullptr, 'w'},
                                    {"recording", no_argument, nullptr, 'r'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "h", longopts, nullptr)) != -1) {
    switch (c) {
      case 's':
        o.seconds = std::atof(optarg);
        if (!(o.seconds >= 2.0 && o.seconds <= 3600.0)) {
          std::fprintf(stderr, "minimap-demo-game: --seconds wants 2 to 3600\n");
          return 2;
        }
        break;
      case 't':
        o.truth = optarg;
        break;
      case 'o':
        o.settings_out = optarg;
        break;
      case 'l':
        o.track_log = optarg;
        break;
      case 'p':
        o.screenshot = optarg;
        break;
      case 'g':
        o.tracker_geometry = optarg;
        break;
      case 'w':
        o.wander = optarg;
        break;
      case 'r':
        o.recording = true;
        break;
      case 'h':
        usage(stdout);
        return -1;
      default:
        usage(stderr);
        return 2;
    }
  }
  if (optind + 1 != argc) {
    usage(stderr);
    return 2;
  }
  o.maps = argv[optind];
  return 0;
}

// What the minimap shows at each moment of the run.
class Script {
 public:
  Script(const cv::Mat& mask, double seconds, unsigned seed) : seconds_(seconds) {
    const int frames = static_cast<int>(seconds * kFps) + 1;
    // Two map pixels per minimap pixel, about 120 map pixels per second.
    first_ = mmt::sample::walk(mask, frames, 4.0, 520.0, true, seed);
    second_ = mmt::sample::walk(mask, frames, 4.0, 520.0, true, seed + 1);
  }
  mmt::sample::TruthFrame at(double t) const {
    const int i = std::min(static_cast<int>(t * kFps), static_cast<int>(first_.size()) - 1);
    const double loading = 0.45 * seconds_, menu = 0.7 * seconds_;
    if (t < loading) return first_[i];
    if (t < loading + 0.4) return {first_[i].pos, 0.0, FrameKind::Black};
    mmt::sample::TruthFrame f = second_[i];
    if (t >= menu && t < menu + 2.0) f.kind = FrameKind::Covered;
    return f;
  }

  static constexpr double kFps = 30.0;

 private:
  double seconds_;
  std::vector<mmt::sample::TruthFrame> first_, second_;
};

// One frame the game shows, with its truth.
struct Frame {
  cv::Mat minimap;
  cv::Point2d pos;
  std::string kind;
  std::string map;  // empty without a map set
};
// The frame at `t` seconds into the run; none once there is no more.
using FrameAt = std::function<std::optional<Frame>(double t)>;

// The scripted walk on one logic map, rendered as it goes.
FrameAt scripted(const Options& o, cv::Mat logic, const cv::Mat& mask) {
  auto script = std::make_shared<Script>(mask, o.seconds, o.seed);
  auto seed = std::make_shared<unsigned>(0);
  mmt::sample::MinimapStyle style;
  style.map_per_pixel = 2.0;
  return [script, seed, style, logic](double t) -> std::optional<Frame> {
    const auto f = script->at(t);
    return Frame{mmt::sample::render_frame(logic, f, style, ++*seed),
                 f.pos,
                 mmt::sample::kind_name(f.kind),
                 {}};
  };
}

// A recording of minimap-sample-data played at 30 frames per second.
FrameAt recorded(const fs::path& dir) {
  auto frames = std::make_shared<std::vector<Frame>>();
  std::ifstream in(dir / "truth.csv");
  std::string line;
  std::getline(in, line);
  const bool has_map = line.find(",map") != std::string::npos;
  while (std::getline(in, line)) {
    std::stringstream row(line);
    std::string frame, x, y, heading, kind, map;
    std::getline(row, frame, ',');
    std::getline(row, x, ',');
    std::getline(row, y, ',');
    std::getline(row, heading, ',');
    std::getline(row, kind, ',');
    if (has_map) std::getline(row, map, ',');
    char name[32];
    std::snprintf(name, sizeof name, "frame_%05d.png", std::atoi(frame.c_str()));
    cv::Mat image = cv::imread((dir / "frames" / name).string(), cv::IMREAD_COLOR);
    if (image.empty()) throw std::runtime_error("cannot read " + (dir / "frames" / name).string());
    frames->push_back({image, {std::atof(x.c_str()), std::atof(y.c_str())}, kind, map});
  }
  if (frames->empty()) throw std::runtime_error("no frames in " + (dir / "truth.csv").string());
  return [frames](double t) -> std::optional<Frame> {
    const auto i = static_cast<std::size_t>(t * Script::kFps);
    if (i >= frames->size()) return std::nullopt;
    return (*frames)[i];
  };
}

class GameWindow : public QWidget {
 public:
  GameWindow(const Options& o, FrameAt frame_at, bool with_map)
      : opt_(o), frame_at_(std::move(frame_at)), with_map_(with_map), truth_(o.truth) {
    setWindowTitle("minimap demo game");
    setFixedSize(660, 420);
    move(40, 40);
    truth_ << (with_map_ ? "unix_ms,x,y,kind,map\n" : "unix_ms,x,y,kind\n");
    connect(&timer_, &QTimer::timeout, this, [this] { next_frame(); });
    start_ = std::chrono::steady_clock::now();
    next_frame();
    timer_.start(static_cast<int>(1000.0 / Script::kFps));
    if (o.wander) start_wandering(*o.wander);
  }
  // The minimap's rectangle in screen coordinates.
  QRect minimap_on_screen() const { return QRect(mapToGlobal(minimap_at()), minimap_.size()); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(24, 30, 38));
    p.setPen(QColor(200, 200, 200));
    p.drawText(QRect(20, 20, 400, 30), "minimap demo game: the tracker follows the minimap");
    p.fillRect(QRect(minimap_at() - QPoint(4, 4), minimap_.size() + QSize(8, 8)),
               QColor(60, 60, 60));
    p.drawImage(minimap_at(), minimap_);
  }

 private:
  // At the top right, as games place it: 30 px from the right edge.
  QPoint minimap_at() const { return {width() - 30 - std::max(150, minimap_.width()), 40}; }

  // A player moving the game's window, then making it larger.
  void start_wandering(const fs::path& events) {
    events_.open(events);
    events_ << "unix_ms,event,left,top,width,height\n";
    const auto at = [this](double share) { return static_cast<int>(share * opt_.seconds * 1000); };
    QTimer::singleShot(at(0.30), this, [this] {
      move(pos() + QPoint(160, 90));
      log_event("moved");
    });
    QTimer::singleShot(at(0.58), this, [this] {
      setFixedSize(800, 480);
      log_event("resized");
    });
  }
  void log_event(const char* what) {
    QApplication::processEvents();  // on the screen before it is logged
    const QRect g = geometry();
    events_ << mmt::unix_ms_now() << ',' << what << ',' << g.left() << ',' << g.top() << ','
            << g.width() << ',' << g.height() << '\n';
    events_.flush();
  }

  void next_frame() {
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const auto f = t < opt_.seconds ? frame_at_(t) : std::nullopt;
    if (!f) return finish();
    minimap_ = mmt::to_qimage(f->minimap);
    repaint();  // on screen before it is logged
    truth_ << mmt::unix_ms_now() << ',' << f->pos.x << ',' << f->pos.y << ',' << f->kind;
    if (with_map_) truth_ << ',' << f->map;
    truth_ << '\n';
    truth_.flush();
  }

  void finish() {
    timer_.stop();
    if (opt_.screenshot) save_screenshot(*opt_.screenshot);
    QApplication::quit();
  }

  void save_screenshot(const fs::path& file) {
    const auto g = mmt::parse_window_geometry(opt_.tracker_geometry);
    if (!g) return;
    try {
      cv::Mat shot = mmt::open_screen_capture()->grab({g->top, g->left, g->width, g->height});
      cv::cvtColor(shot, shot, cv::COLOR_BGRA2BGR);
      cv::imwrite(file.string(), shot);
    } catch (const std::exception& e) {
      std::cerr << "minimap-demo-game: no screenshot: " << e.what() << "\n";
    }
  }

  Options opt_;
  FrameAt frame_at_;
  bool with_map_;
  std::ofstream truth_;
  QImage minimap_;
  QTimer timer_;
  std::chrono::steady_clock::time_point start_;
  std::ofstream events_;
};

// The maps' settings with MINIMAP set to where the minimap is on screen.
void write_tracker_settings(const Options& o, const QRect& minimap) {
  nlohmann::json s = nlohmann::json::object();
  std::ifstream in(o.maps / "settings.json");
  if (in) s = nlohmann::json::parse(in);
  for (auto& [key, value] : s.items()) {
    if (value.is_string() && (key.find("PATH") != std::string::npos || key == "SIFT_MAP_SET"))
      value = fs::absolute(o.maps / value.get<std::string>()).string();
  }
  s["MINIMAP"] = {{"top", minimap.top()},
                  {"left", minimap.left()},
                  {"width", minimap.width()},
                  {"height", minimap.height()}};
  s["WINDOW_GEOMETRY"] = o.tracker_geometry;
  s["SIFT_WINDOW_REMEMBER"] = false;  // the tracker goes where the demo puts it, every run
  if (o.wander) s["SIFT_GAME_WINDOW"] = "minimap demo game";
  if (o.track_log) s["SIFT_TRACK_LOG_PATH"] = fs::absolute(*o.track_log).string();
  const fs::path tmp = o.settings_out->string() + ".tmp";
  std::ofstream(tmp) << s.dump(2) << "\n";
  fs::rename(tmp, *o.settings_out);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (const int rc = parse_args(argc, argv, opt); rc != 0) return rc < 0 ? 0 : rc;
  FrameAt frame_at;
  bool with_map = false;
  try {
    if (opt.recording) {
      frame_at = recorded(opt.maps);
      with_map = frame_at(0)->map.size() > 0;
    } else {
      const cv::Mat logic = cv::imread((opt.maps / "logic.png").string(), cv::IMREAD_UNCHANGED);
      if (logic.empty())
        throw std::runtime_error("cannot read " + (opt.maps / "logic.png").string());
      cv::Mat bgr = logic, mask(logic.size(), CV_8U, cv::Scalar(255));
      if (logic.channels() == 4) {
        cv::cvtColor(logic, bgr, cv::COLOR_BGRA2BGR);
        cv::extractChannel(logic, mask, 3);
        mask = mask > 16;
      }
      frame_at = scripted(opt, bgr, mask);  // throws for a map too small for the walk
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "minimap-demo-game: %s\n", e.what());
    return 1;
  }
  mmt::init_screen_capture();
  QApplication app(argc, argv);
  auto made = std::make_unique<GameWindow>(opt, frame_at, with_map);
  GameWindow& game = *made;
  game.show();
  if (opt.settings_out) {
    // A window manager places the window (and adds its frame) after it is
    // shown: the minimap's place is written once the window is on the
    // screen and has stayed put for a moment, not where it was asked to go.
    auto* poll = new QTimer(&game);
    auto last = std::make_shared<std::optional<QRect>>();
    auto polls = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, &game, [&game, &opt, poll, last, polls] {
      const QRect now = game.minimap_on_screen();
      const bool exposed = game.windowHandle() && game.windowHandle()->isExposed();
      const bool settled = exposed && *last == now;
      *last = now;
      if (!settled && ++*polls < 60) return;  // at most 3 s
      poll->stop();
      try {
        write_tracker_settings(opt, now);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "minimap-demo-game: %s\n", e.what());
        QApplication::exit(1);
      }
    });
    poll->start(50);
  }
  return QApplication::exec();
}
