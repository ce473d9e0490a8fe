#include "core/tracking/window_follow.h"

#include <chrono>
#include <sstream>

#include "core/errors.h"

namespace mmt {

std::optional<WindowPlacement> place_in_window(const MinimapRegion& on_screen,
                                               const GameWindow& window) {
  const ScreenRect& c = window.client;
  const MinimapRegion in{on_screen.top - c.top, on_screen.left - c.left, on_screen.width,
                         on_screen.height};
  if (in.width < 1 || in.height < 1 || in.left < 0 || in.top < 0 || in.left + in.width > c.width ||
      in.top + in.height > c.height)
    return std::nullopt;
  return WindowPlacement{cv::Size(c.width, c.height), in};
}

FollowStep WindowFollow::next(std::optional<cv::Size> client, double now_s) const {
  if (!client) return FollowStep::wait_for_window;
  if (placed_ && placed_->client == *client) return FollowStep::capture;
  return now_s >= retry_at_ ? FollowStep::find_minimap : FollowStep::wait_for_minimap;
}

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string size_text(cv::Size s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height);
}

class FollowedCapture : public MinimapCapture {
 public:
  FollowedCapture(std::unique_ptr<GameWindows> windows, FollowSetup setup, FindInWindow find,
                  std::function<void(const WindowPlacement&)> on_placed, std::ostream& log,
                  std::function<double()> clock)
      : windows_(std::move(windows)),
        pattern_(std::move(setup.pattern)),
        window_(setup.window),
        follow_(setup.placed, setup.retry_s),
        search_s_(setup.search_s),
        seen_region_(setup.region),
        find_(std::move(find)),
        on_placed_(std::move(on_placed)),
        log_(log),
        clock_(clock ? std::move(clock) : steady_seconds) {}

  cv::Mat grab(const MinimapRegion& region) override {
    const double now = clock_();
    const GameWindow window = followed_window(now);
    const cv::Size client(window.client.width, window.client.height);
    if (!(region == seen_region_)) {
      // A new pick: the player placed it in the window as it is now.
      seen_region_ = region;
      follow_.placed({client, region});
    }
    switch (follow_.next(client, now)) {
      case FollowStep::capture:
        say("");
        return windows_->grab(window.id, region);
      case FollowStep::find_minimap:
        find_minimap(window, now);
        break;
      case FollowStep::wait_for_window:  // followed_window() has thrown already
      case FollowStep::wait_for_minimap:
        break;
    }
    throw CaptureUnavailable("looking for the minimap in the game window");
  }

 private:
  // The window followed now; throws CaptureUnavailable while there is none.
  GameWindow followed_window(double now) {
    if (window_) {
      if (auto w = windows_->find(*window_)) return *w;
      window_.reset();
      say("游戏窗口已关闭");
      next_search_ = now + search_s_;
      throw CaptureUnavailable("the game window is closed");
    }
    if (now < next_search_ || pattern_.empty())
      throw CaptureUnavailable("waiting for the game window");
    next_search_ = now + search_s_;
    const std::vector<GameWindow> found = windows_->matching(pattern_);
    if (found.empty()) {
      say("等待游戏窗口「" + pattern_ + "」出现…");
      throw CaptureUnavailable("waiting for the game window");
    }
    if (found.size() > 1) {
      // Never a guess: the player names the window more exactly.
      std::ostringstream text;
      text << "有 " << found.size() << " 个窗口符合「" << pattern_ << "」:";
      for (const GameWindow& w : found) text << " 「" << w.title << "」(" << w.kind << ")";
      text << "；请把 SIFT_GAME_WINDOW 写得更具体";
      say(text.str());
      throw CaptureUnavailable("several windows match");
    }
    window_ = found.front().id;
    say("");
    log_ << "游戏窗口: 「" << found.front().title << "」 "
         << size_text({found.front().client.width, found.front().client.height}) << std::endl;
    return found.front();
  }

  void find_minimap(const GameWindow& window, double now) {
    const cv::Size client(window.client.width, window.client.height);
    if (follow_.placement()) {
      say("游戏窗口的大小变了 (" + size_text(follow_.placement()->client) + " → " +
          size_text(client) + ")，重新寻找小地图…");
    } else {
      say("在游戏窗口里寻找小地图…");
    }
    const cv::Mat shot = windows_->grab(window.id, {0, 0, client.width, client.height});
    const auto found = find_ ? find_(shot) : std::nullopt;
    if (!found) {
      follow_.not_found(now);
      say("游戏窗口里没有找到小地图，稍后再找");
      return;
    }
    const WindowPlacement at{client, *found};
    follow_.placed(at);
    seen_region_ = *found;
    if (on_placed_) on_placed_(at);
    say("");
    log_ << "在游戏窗口里找到小地图: left=" << found->left << " top=" << found->top << " "
         << found->width << "x" << found->height << std::endl;
  }

  // A state's line once, not every frame; "" marks a state with no line.
  void say(const std::string& line) {
    if (line == said_) return;
    said_ = line;
    if (!line.empty()) log_ << line << std::endl;
  }

  std::unique_ptr<GameWindows> windows_;
  const std::string pattern_;
  std::optional<std::uint64_t> window_;
  WindowFollow follow_;
  const double search_s_;
  double next_search_ = -1e300;
  MinimapRegion seen_region_;
  FindInWindow find_;
  std::function<void(const WindowPlacement&)> on_placed_;
  std::ostream& log_;
  std::function<double()> clock_;
  std::string said_;
};

}  // namespace

std::unique_ptr<MinimapCapture> follow_game_window(
    std::unique_ptr<GameWindows> windows, FollowSetup setup, FindInWindow find,
    std::function<void(const WindowPlacement&)> on_placed, std::ostream& log,
    std::function<double()> clock) {
  return std::make_unique<FollowedCapture>(std::move(windows), std::move(setup), std::move(find),
                                           std::move(on_placed), log, std::move(clock));
}

}  // namespace mmt
