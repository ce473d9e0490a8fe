#include "app/screen_pick.h"

#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <new>
#include <streambuf>
#include <thread>
#include <vector>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QTimer>
#include <QVBoxLayout>

#include <opencv2/core/utility.hpp>

#include "app/dpi_awareness.h"
#include "app/followed_window.h"
#include "app/region_picker.h"
#include "app/tracker_app.h"
#include "app/ui_language.h"
#include "core/display/region_pick.h"
#include "core/display/window_state.h"
#include "core/os/image_file.h"
#include "core/settings/settings_file.h"
#include "core/texts.h"
#include "core/tracking/minimap_finder.h"
#include "core/tracking/tracking_options.h"
#include "platform/screen_capture.h"

namespace mmt {
namespace {

constexpr const char* kProgram = "minimap-tracker";

void print_usage(std::FILE* to) {
  std::fprintf(to, "usage: %s [-h] [--no-pick | --auto] [--settings FILE] [--print-settings]\n",
               kProgram);
}

void print_help() {
  print_usage(stdout);
  std::printf(
      "\n大地图跟点\n\n"
      "options:\n"
      "  -h, --help       show this help message and exit\n"
      "  --no-pick        不倒计时、不框选，直接使用 config.MINIMAP\n"
      "  --auto           find the minimap on the screen once the maps are loaded;\n"
      "                   the countdown and picker only when it is not found\n"
      "  --settings FILE  JSON settings file over the built-in settings (default:\n"
      "                   settings.json in the output folder, if present)\n"
      "  --print-settings print every setting this start would use and where its\n"
      "                   value comes from (built in, settings file), then exit\n");
}

// Forwards everything to `out` and hands each complete line to `on_line`.
class LineTee : public std::streambuf {
 public:
  LineTee(std::ostream& out, std::function<void(const std::string&)> on_line)
      : out_(out), on_line_(std::move(on_line)) {}

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    out_.put(static_cast<char>(c));
    if (c == '\n') {
      out_.flush();
      on_line_(line_);
      line_.clear();
    } else {
      line_ += static_cast<char>(c);
    }
    return c;
  }
  int sync() override {
    out_.flush();
    return 0;
  }

 private:
  std::ostream& out_;
  std::function<void(const std::string&)> on_line_;
  std::string line_;
};

// Frame steps, the loader and the anchor index build may still run on their
// threads: like daemon threads they are not waited for. Ending without
// destructors never lets one of them touch an object already freed.
[[noreturn]] void end_process(int status) {
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return "内存不足 (out of memory)";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Title, flags, geometry and labels of the loading window, in one place.
QWidget* _show_loading(QWidget* parent, const QString& text, QLabel** status) {
  auto* w = new QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint);
  w->setWindowTitle(QString::fromUtf8("正在启动"));
  w->setFixedSize(420, 120);
  w->move(80, 80);
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* main_label = new QLabel(text, w);
  main_label->setAlignment(Qt::AlignCenter);
  main_label->setFont(QFont("Microsoft YaHei UI", 10));
  main_label->setContentsMargins(16, 16, 16, 16);
  main_label->setWordWrap(true);
  layout->addWidget(main_label, 1);
  auto* hint =
      new QLabel(QString::fromUtf8("首次运行若需重建大地图锚点，可能需要等待较长时间。"), w);
  hint->setAlignment(Qt::AlignCenter);
  hint->setFont(QFont("Microsoft YaHei UI", 9));
  hint->setContentsMargins(8, 0, 8, 0);
  layout->addWidget(hint);
  // Beyond the classic window: the step the loader is at, so that a long
  // first start never looks hung.
  *status = new QLabel(w);
  (*status)->setAlignment(Qt::AlignCenter);
  (*status)->setFont(QFont("Microsoft YaHei UI", 8));
  (*status)->setContentsMargins(8, 2, 8, 6);
  layout->addWidget(*status);
  w->show();
  w->raise();
  return w;
}

// A modal error box of `lead` and `text`; the same lines go to standard
// error for those who started the program from a terminal.
void show_failure(const char* title, const std::string& lead, const std::string& text) {
  std::cerr << lead << text << std::endl;
  QMessageBox::critical(nullptr, QString::fromUtf8(title), QString::fromStdString(lead + text));
}

// The start-up failure dialog.
void show_startup_failure(const std::string& text) {
  show_failure(texts::kStartupFailedTitle, texts::kStartupFailed, text);
}

void start_picking_path(QWidget& root, std::function<void(const MinimapRegion&)> start_app,
                        const Settings& settings,
                        std::optional<MinimapRegion> suggested = std::nullopt,
                        std::function<void(const GameWindow&)> on_window = {});

// A region on the screen, kept as such; with a game window followed, the
// tracker keeps it once it is placed in the window.
void keep_screen_region(const Settings& settings, const MinimapRegion& r, std::ostream& out) {
  if (!game_window_pattern(settings)) keep_region(settings, KeptRegion{r, std::nullopt}, out);
}

// What the screen showed: a region to take, or one to suggest in the picker.
struct ScreenFind {
  std::optional<MinimapRegion> taken, suggested;
};

// Where the minimap is looked for, in screen pixels, and a picture of each:
// the followed game window's client area when one window has the name,
// else each monitor, the one under the pointer first, then the primary.
struct SearchAreas {
  std::vector<ScreenRect> areas;
  std::function<cv::Mat(const ScreenRect&)> grab;
};
SearchAreas search_areas(const Settings& settings, std::ostream& out) {
  if (const auto pattern = game_window_pattern(settings)) {
    std::shared_ptr<GameWindows> windows = open_game_windows();
    const auto found = windows->matching(*pattern);
    if (found.size() == 1) {
      out << "在游戏窗口「" << found.front().title << "」里寻找小地图…" << std::endl;
      const std::uint64_t id = found.front().id;
      return {{found.front().client}, [windows, id](const ScreenRect& c) {
                return windows->grab(id, {0, 0, c.width, c.height});
              }};
    }
  }
  const auto listed = list_monitors();
  std::vector<ScreenRect> monitors{monitor_at(listed, pointer_position())};
  for (std::size_t i = listed.size() > 1 ? 1 : 0; i < listed.size(); ++i)
    if (!(listed[i] == monitors.front())) monitors.push_back(listed[i]);
  std::shared_ptr<MinimapCapture> capture = open_screen_capture();
  return {monitors, [capture](const ScreenRect& m) {
            return capture->grab({m.top, m.left, m.width, m.height});
          }};
}

// The minimap looked for in each search area: taken when found with
// SIFT_AUTO_MIN_CONFIDENCE or more (after a line saying so), else the best
// guess, if any, to suggest.
ScreenFind region_on_screen(const MapSet& maps, const Settings& settings, std::ostream& out) {
  out << "正在屏幕上寻找小地图…" << std::endl;
  ScreenFind result;
  double best = -1.0;
  try {
    const SearchAreas search = search_areas(settings, out);
    for (const ScreenRect& m : search.areas) {
      const cv::Mat shot = search.grab(m);
      const auto found = find_minimap(shot, maps, settings);
      if (!found) continue;
      const MinimapRegion r{m.top + found->rect.y, m.left + found->rect.x, found->rect.width,
                            found->rect.height};
      if (found->confidence < setting_real(settings, "SIFT_AUTO_MIN_CONFIDENCE")) {
        if (found->confidence > best) result.suggested = r;
        best = std::max(best, found->confidence);
        continue;
      }
      out << "自动找到小地图: left=" << r.left << " top=" << r.top << " " << r.width << "x"
          << r.height << "（地图 " << found->map << "，置信度 " << std::fixed
          << std::setprecision(2) << found->confidence << std::defaultfloat << "）" << std::endl;
      keep_screen_region(settings, r, out);
      result.taken = r;
      return result;
    }
  } catch (const std::exception& e) {
    out << "截屏失败: " << e.what() << std::endl;
    return result;
  }
  out << "屏幕上没有找到小地图，请框选" << std::endl;
  return result;
}

// The loading state of _start_app: maps and anchors are read on a loader
// thread while the UI thread keeps the loading window alive; the rest of the
// construction runs on the UI thread once they are there.
// Closing the loading window cancels the start: the process ends at once
// (the loader thread is not waited for), instead of the tracker window
// appearing later anyway. Not through the event loop's exit: a close taken
// before the loop runs (while the window is first shown) would be lost, and
// the tracker would start after all.
class CloseCancelsStart : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close) end_process(0);
    return QObject::eventFilter(watched, event);
  }
};

class Startup {
 public:
  enum class Region {
    given,   // `region`, or MINIMAP when absent
    picked,  // `region`, dragged out by the player: kept
    kept,    // kept from an earlier run: the picker opens when it shows no minimap
    found,   // looked for on the screen once the maps are there; else the picker
  };
  // `kept_in_window`: the kept region lies in the followed game window.
  // `follow_window`: a game window clicked on in the picker becomes the
  // one followed.
  Startup(QWidget* root, std::optional<MinimapRegion> region, const Settings& settings,
          const std::string& title_hint, Region how = Region::given,
          std::optional<KeptRegion> kept_in_window = std::nullopt,
          std::function<void(const GameWindow&)> follow_window = {})
      : root_(root),
        region_(region),
        kept_in_window_(std::move(kept_in_window)),
        settings_(settings),
        how_(how),
        follow_window_(std::move(follow_window)) {
    loading_ =
        _show_loading(root, QString::fromUtf8("正在加载地图、锚点和悬浮窗，请稍候..."), &status_);
    loading_->installEventFilter(new CloseCancelsStart(loading_));
    QCoreApplication::processEvents();
    root_->setWindowTitle(QString::fromStdString(title_hint));
    loader_ = std::thread([this] { load(); });
  }
  ~Startup() {
    if (loader_.joinable()) loader_.join();
  }
  // The tracker stops stepping before the process ends (see UpdateLoop::settle).
  void settle_for_exit() {
    if (app_) app_->settle_for_exit(std::chrono::milliseconds(1500));
  }

 private:
  void load() {
    LineTee tee(std::cout, [this](const std::string& line) {
      QMetaObject::invokeMethod(
          &context_, [this, line] { status_->setText(QString::fromStdString(line)); },
          Qt::QueuedConnection);
    });
    std::ostream lines(&tee);
    try {
      auto data = std::make_unique<MapSet>(load_map_set(settings_, lines));
      if (how_ == Region::found) {
        const ScreenFind found = region_on_screen(*data, settings_, lines);
        region_ = found.taken;
        suggested_ = found.suggested;
      }
      auto* raw = data.release();
      QMetaObject::invokeMethod(
          &context_, [this, raw] { finish(std::unique_ptr<MapSet>(raw)); }, Qt::QueuedConnection);
    } catch (...) {
      const std::string text = failure_text(std::current_exception());
      QMetaObject::invokeMethod(
          &context_, [this, text] { fail(text); }, Qt::QueuedConnection);
    }
  }

  void finish(std::unique_ptr<MapSet> data) {
    loader_.join();
    if (how_ == Region::found && !region_) {
      // Not found: the player shows it, and the maps already loaded serve.
      loading_->hide();
      auto* kept = data.release();
      start_picking_path(
          *root_,
          [this, kept](const MinimapRegion& r) {
            keep_screen_region(settings_, r, std::cout);
            region_ = r;
            start_app(std::unique_ptr<MapSet>(kept));
          },
          settings_, suggested_, follow_window_);
      return;
    }
    start_app(std::move(data));
  }

  void start_app(std::unique_ptr<MapSet> data) {
    try {
      app_ = std::make_unique<SiftMapTrackerApp>(
          root_, region_, settings_, std::move(data), [] { return open_screen_capture(); },
          std::cout, follow_setup());
    } catch (...) {
      fail(failure_text(std::current_exception()));
      return;
    }
    delete loading_;
    loading_ = nullptr;
    root_->show();
    root_->raise();
    if (how_ == Region::kept) app_->check_region_shows_minimap();
    if (how_ == Region::picked || how_ == Region::found) app_->keep_followed_region();
  }

  // With a game window named: the region placed in it.
  std::optional<FollowSetup> follow_setup() const {
    const auto pattern = game_window_pattern(settings_);
    if (!pattern) return std::nullopt;
    if (kept_in_window_) return follow_from_kept(*pattern, *kept_in_window_);
    return follow_from_screen(*pattern, region_ ? *region_ : settings_.required_region("MINIMAP"),
                              std::cout);
  }

  void fail(const std::string& text) {
    if (loader_.joinable()) loader_.join();
    delete loading_;
    loading_ = nullptr;
    show_startup_failure(text);
    QCoreApplication::exit(1);
  }

  QWidget* root_;
  std::optional<MinimapRegion> region_;
  std::optional<KeptRegion> kept_in_window_;
  std::optional<MinimapRegion> suggested_;  // the finder's guess below the confidence
  const Settings& settings_;
  Region how_;
  std::function<void(const GameWindow&)> follow_window_;
  QWidget* loading_ = nullptr;
  QLabel* status_ = nullptr;
  QObject context_;
  std::thread loader_;
  std::unique_ptr<SiftMapTrackerApp> app_;
};

// The picking path: the countdown (unless PICK_SCREEN_COUNTDOWN_SEC is 0 or
// less), then the picker; a picked region goes to `start_app`, a cancel ends
// the process with status 0.
void start_picking_path(QWidget& root, std::function<void(const MinimapRegion&)> start_app,
                        const Settings& settings, std::optional<MinimapRegion> suggested,
                        std::function<void(const GameWindow&)> on_window) {
  // Exits are queued: before the event loop runs, exit() would be lost.
  auto on_cancel = [&root] {
    root.hide();
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
  };
  // Left open by the classic design: a screenshot that cannot be taken.
  auto on_failure = [](const std::string& why) {
    show_failure("截屏失败", "无法截取屏幕，无法框选小地图：\n", why);
    QTimer::singleShot(0, [] { QCoreApplication::exit(1); });
  };
  const auto seconds = setting_int(settings, "PICK_SCREEN_COUNTDOWN_SEC");
  pick_after_countdown(&root, static_cast<int>(seconds), std::move(start_app), on_cancel,
                       on_failure, suggested, std::move(on_window));
}

// The reason `region` cannot be captured on the primary screen, "" when it
// can (or no screen is known), nullopt when the screens cannot be listed.
std::optional<std::string> region_off_screen(const MinimapRegion& region) {
  std::vector<ScreenRect> monitors;
  try {
    monitors = list_monitors();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (monitors.empty()) return std::string();
  return region_off_screen_reason(region, monitors[0]);
}

// The region picked last time, when keeping it is on and it still lies on
// the screen (or in the game window still named); a kept file that cannot
// be used is named and ignored.
std::optional<KeptRegion> usable_kept_region(Settings& settings) {
  if (!setting_flag(settings, "SIFT_REGION_REMEMBER")) return std::nullopt;
  std::string error;
  std::filesystem::path path;
  try {
    path = kept_region_path();
  } catch (const std::exception&) {
    return std::nullopt;  // no home folder: nothing was kept
  }
  const auto kept = read_kept_region(path, error);
  if (!error.empty())
    std::cout << "小地图区域文件 " << utf8_text(path) << " 无法使用 (" << error << ")，已忽略"
              << std::endl;
  if (!kept) return std::nullopt;
  // A window picked at an earlier start is followed again, unless the
  // settings name another one.
  if (kept->window && !game_window_pattern(settings))
    settings.set("SIFT_GAME_WINDOW", kept->window->pattern);
  if (!kept_region_fits(*kept, game_window_pattern(settings))) return std::nullopt;
  if (kept->window) return kept;
  const auto off = region_off_screen(kept->region);
  if (!off || !off->empty()) return std::nullopt;  // screens not listed: picked afresh
  return kept;
}

// The reason MINIMAP cannot be captured, or empty. Without a screen to ask
// (no X server yet) the capture itself will say what is wrong.
std::string minimap_off_screen(const Settings& settings) {
  return region_off_screen(settings.required_region("MINIMAP")).value_or("");
}

}  // namespace

ParsedLaunch parse_launch_args(int argc, char** argv) {
  static const option longopts[] = {
      {"no-pick", no_argument, nullptr, 'n'},        {"auto", no_argument, nullptr, 'a'},
      {"print-settings", no_argument, nullptr, 'p'}, {"settings", required_argument, nullptr, 's'},
      {"help", no_argument, nullptr, 'h'},           {nullptr, 0, nullptr, 0}};
  LaunchOptions o;
  optind = 1;
  opterr = 0;  // our own message, in the parser's style
  int c;
  while ((c = getopt_long(argc, argv, "+h", longopts, nullptr)) != -1) {
    switch (c) {
      case 'n':
        o.no_pick = true;
        break;
      case 'a':
        o.find = true;
        break;
      case 'p':
        o.print_settings = true;
        break;
      case 's':
        o.settings = optarg;
        break;
      case 'h':
        print_help();
        return {std::nullopt, 0};
      default:
        print_usage(stderr);
        std::fprintf(stderr, "%s: error: unrecognized or incomplete argument: %s\n", kProgram,
                     argv[optind - 1]);
        return {std::nullopt, 2};
    }
  }
  if (optind < argc) {
    print_usage(stderr);
    std::fprintf(stderr, "%s: error: unrecognized arguments: %s\n", kProgram, argv[optind]);
    return {std::nullopt, 2};
  }
  if (o.no_pick && o.find) {
    print_usage(stderr);
    std::fprintf(stderr, "%s: error: --no-pick and --auto exclude each other\n", kProgram);
    return {std::nullopt, 2};
  }
  return {o, 0};
}

int run_with_screen_pick(int argc, char** argv, const std::string& title_hint) {
  const ParsedLaunch parsed = parse_launch_args(argc, argv);
  if (!parsed.options) return parsed.exit_status;
  if (parsed.options->print_settings) {
    try {
      std::fputs(effective_settings_text(load_settings(parsed.options->settings)).c_str(), stdout);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
      return 1;
    }
    return 0;
  }
#if !defined(_WIN32)
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") &&
      !std::getenv("QT_QPA_PLATFORM")) {
    std::fprintf(stderr, "%s: no display to show the tracker window on (DISPLAY is not set)\n",
                 kProgram);
    return 1;
  }
#endif
  _win32_set_per_monitor_dpi_aware();
  init_screen_capture();
  QApplication qt(argc, argv);

  Settings settings;
  try {
    settings = load_settings(parsed.options->settings);
    TrackingOptions::from_settings(settings).check();  // limits that contradict each other
  } catch (const std::exception& e) {
    show_startup_failure(e.what());
    return 1;
  }
  try {
    cv::setUseOptimized(true);
  } catch (...) {
  }
  install_ui_language(settings, std::cout);

  QWidget root;  // the tracker window once the application exists
  root.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  root.hide();
  // A game window clicked on in the picker is followed from then on.
  const auto follow_window = [&settings](const GameWindow& w) {
    const std::string pattern = is_blank_text(w.title) ? w.kind : w.title;
    settings.set("SIFT_GAME_WINDOW", pattern);
    std::cout << "跟随游戏窗口: 「" << pattern << "」" << std::endl;
  };
  std::unique_ptr<Startup> startup;
  if (parsed.options->no_pick) {
    if (const std::string off = minimap_off_screen(settings); !off.empty()) {
      show_startup_failure(off);
      return 1;
    }
    startup = std::make_unique<Startup>(&root, std::nullopt, settings, title_hint);
  } else if (parsed.options->find) {
    startup = std::make_unique<Startup>(&root, std::nullopt, settings, title_hint,
                                        Startup::Region::found, std::nullopt, follow_window);
  } else if (const auto kept = usable_kept_region(settings)) {
    const MinimapRegion& r = kept->region;
    std::cout << "使用上次框选的小地图区域: left=" << r.left << " top=" << r.top << " " << r.width
              << "x" << r.height << (kept->window ? "（游戏窗口内）" : "")
              << "（框中没有小地图时会打开框选）" << std::endl;
    startup = std::make_unique<Startup>(&root, r, settings, title_hint, Startup::Region::kept,
                                        kept->window ? kept : std::nullopt);
  } else {
    start_picking_path(
        root,
        [&](const MinimapRegion& region) {
          keep_screen_region(settings, region, std::cout);
          startup = std::make_unique<Startup>(&root, region, settings, title_hint,
                                              Startup::Region::picked);
        },
        settings, std::nullopt, follow_window);
  }
  const int status = QApplication::exec();
  if (startup) startup->settle_for_exit();
  end_process(status);
}

}  // namespace mmt
