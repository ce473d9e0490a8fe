/*
 * Turns each grab into either the minimap's pixels or a CaptureUnavailable. A grab first settles
 * which window is followed, then takes in a newly picked region or a request to look again, and
 * then lets WindowFollow decide from the client size and the time. When a look is due, the whole
 * client area goes to the finder, and its rough rectangle is snapped to a placement derived from
 * the old one. The frame that looks still throws, so pixels come from a later grab at the
 * earliest.
 */
#include "core/tracking/window_follow.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

#include "core/errors.h"

namespace mmt {

std::optional<WindowPlacement> place_in_window(const MinimapRegion& on_screen,
                                               const GameWindow& window) {
  const ScreenRect& c = window.client;
  const MinimapRegion in{on_screen.top - c.top, on_screen.left - c.left, on_screen.width,
                         on_screen.height};
  // Touching the far edge still counts as inside: in a client area 1920 wide, left 1720 with width
  // 200 passes and left 1721 does not.
  if (in.width < 1 || in.height < 1 || in.left < 0 || in.top < 0 || in.left + in.width > c.width ||
      in.top + in.height > c.height)
    return std::nullopt;
  return WindowPlacement{cv::Size(c.width, c.height), in};
}

namespace {

std::string ascii_lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // of non-ASCII titles become where char is signed.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// An empty pattern is found in every title, so a caller has to rule it out first, as
// followed_window() does.
bool window_matches(const GameWindow& w, const std::string& pattern) {
  const std::string want = ascii_lower(pattern);
  return ascii_lower(w.title).find(want) != std::string::npos ||
         ascii_lower(w.kind).find(want) != std::string::npos;
}

bool same_window_name(const std::string& a, const std::string& b) {
  return ascii_lower(a) == ascii_lower(b);
}

namespace {

// Where a span [at, at + len) of an axis of length `was` goes on an axis of
// length `now` with the span's new length `len_now`: the same distance from
// the nearer edge, or the same share of the axis.
std::vector<int> placements_on_axis(int at, int len, int was, int now, int len_now) {
  // Example: at 1700, len 200, was 1920, now 2560, len_now 200. The far gap is 20, so the
  // candidates are 1700 (near edge kept), 2340 (far edge kept) and 2300 (centre 1800 scaled to
  // 2400, less 100).
  const int far_gap = was - (at + len);
  return {at, now - far_gap - len_now,
          static_cast<int>(std::lround((at + len / 2.0) * now / was - len_now / 2.0))};
}

}  // namespace

MinimapRegion settle_found_region(const WindowPlacement& before, cv::Size client,
                                  const MinimapRegion& found) {
  // Without a former size there is nothing to scale from, and the divisions by it below would
  // fail.
  if (before.client.width < 1 || before.client.height < 1) return found;
  const MinimapRegion& r = before.in_client;
  const double k = static_cast<double>(client.height) / before.client.height;
  std::optional<MinimapRegion> best;
  double best_miss = 0;
  // Both sizes are tried, unchanged and scaled with the height. From 1080 to 1440 a 200 px minimap
  // becomes 267; if the finder saw 262, the unchanged 200 is over 10% off and is skipped, while
  // 267 stays.
  for (const double size_scale : {1.0, k}) {
    const int w = static_cast<int>(std::lround(r.width * size_scale));
    const int h = static_cast<int>(std::lround(r.height * size_scale));
    if (std::abs(w - found.width) > 0.1 * found.width ||
        std::abs(h - found.height) > 0.1 * found.height)
      continue;
    for (int x : placements_on_axis(r.left, r.width, before.client.width, client.width, w))
      for (int y : placements_on_axis(r.top, r.height, before.client.height, client.height, h)) {
        const double miss = std::hypot(x + w / 2.0 - (found.left + found.width / 2.0),
                                       y + h / 2.0 - (found.top + found.height / 2.0));
        const bool inside = x >= 0 && y >= 0 && x + w <= client.width && y + h <= client.height;
        // The strict comparison keeps the earlier candidate on a tie, so the unchanged size wins
        // over the scaled one when both fit equally.
        if (inside && (!best || miss < best_miss)) {
          best = MinimapRegion{y, x, w, h};
          best_miss = miss;
        }
      }
  }
  // The centre may miss by 6% of the found width but by at least 6 px: 12 px at width 200, 6 px at
  // width 100 or less.
  const double tolerance = std::max(6.0, 0.06 * found.width);
  return best && best_miss <= tolerance ? *best : found;
}

// Call it once a frame, also with no client area: losing the window clears the stored size, so the
// settling time starts anew when it returns, even at the same size.
FollowStep WindowFollow::next(std::optional<cv::Size> client, double now_s) {
  if (client != size_) {
    size_ = client;
    size_since_ = now_s;
  }
  if (!client) return FollowStep::wait_for_window;
  // This comes before the settling test, so a window at its placed size is captured at once. The
  // look-again request is used up here and leads to a single search.
  if (placed_ && placed_->client == *client) {
    if (!look_again_) return FollowStep::capture;
    look_again_ = false;
    return FollowStep::find_minimap;
  }
  look_again_ = false;  // a resize looks anyway
  // Each further size change restarts this wait, so dragging the window's edge does not set off a
  // search at every step.
  if (now_s - size_since_ < settle_s_) return FollowStep::wait_for_minimap;
  return now_s >= retry_at_ ? FollowStep::find_minimap : FollowStep::wait_for_minimap;
}

namespace {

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
        look_again_(std::move(setup.look_again)),
        seen_region_(setup.region),
        on_screen_(setup.on_screen),
        find_(std::move(find)),
        on_placed_(std::move(on_placed)),
        log_(log),
        clock_(clock ? std::move(clock) : steady_seconds) {}

  std::optional<double> taken_at() const override { return taken_; }

  cv::Mat grab(const MinimapRegion& region) override {
    const double now = clock_();
    const GameWindow window = followed_window(now);
    const cv::Size client(window.client.width, window.client.height);
    // A search stores its own result in seen_region_ too, so a differing region here can only come
    // from the caller.
    if (!(region == seen_region_)) {
      // A new pick: the player placed it in the window as it is now.
      seen_region_ = region;
      follow_.placed({client, region});
    }
    // The exchange reads and clears the flag in one step, so a request set by another thread is
    // acted on once and not lost between a read and a write.
    if (look_again_ && look_again_->exchange(false)) follow_.look_again();
    switch (follow_.next(client, now)) {
      case FollowStep::capture: {
        say("");
        cv::Mat pixels = windows_->grab(window.id, region);
        // Read after the grab so that the time belongs to the pixels; if the grab throws, the
        // earlier time stays.
        taken_ = clock_();
        return pixels;
      }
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
      if (const auto client = windows_->client_area(*window_)) {
        // Title and kind stay empty on this path; the code that receives this window uses only its
        // id and client area.
        GameWindow w;
        w.id = *window_;
        w.client = *client;
        return w;
      }
      window_.reset();
      follow_.next(std::nullopt, now);  // a window shown again is new: it settles first
      say("游戏窗口已关闭或隐藏");
      next_search_ = now + search_s_;
      throw CaptureUnavailable("the game window is closed");
    }
    // An empty pattern means only a picked window can be followed: once that one is gone, every
    // later grab ends here.
    if (now < next_search_ || pattern_.empty())
      throw CaptureUnavailable("waiting for the game window");
    // Set before the search, so finding no window or several also waits search_s_ before the next
    // try.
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
    // From here on the window is asked for by its id, so a title that changes later does not end
    // the following.
    window_ = found.front().id;
    say("");
    log_ << "游戏窗口: 「" << found.front().title << "」 "
         << size_text({found.front().client.width, found.front().client.height}) << std::endl;
    return found.front();
  }

  void find_minimap(const GameWindow& window, double now) {
    const cv::Size client(window.client.width, window.client.height);
    // At an unchanged size a search only happens on a look-again request, so equal sizes identify
    // that case.
    const bool again = follow_.placement() && follow_.placement()->client == client;
    if (again) {
      say("小地图区域里一直没有定位，在游戏窗口里重新寻找小地图…");
    } else if (follow_.placement()) {
      say("游戏窗口的大小变了 (" + size_text(follow_.placement()->client) + " → " +
          size_text(client) + ")，重新寻找小地图…");
    } else {
      say("在游戏窗口里寻找小地图…");
    }
    const cv::Mat shot = windows_->grab(window.id, {0, 0, client.width, client.height});
    const auto found = find_ ? find_(shot) : std::nullopt;
    // With equal sizes all candidates of settle_found_region() fall on the old placement. A find 5
    // px away at width 200 is within the 12 px tolerance, snaps back to it and counts as nothing
    // new.
    if (again && (!found || settle_found_region(*follow_.placement(), client, *found) ==
                                follow_.placement()->in_client)) {
      // Nothing better: the minimap may be hidden for a while (a menu, flat
      // ground), so the placement stays and is not looked into again (the
      // look was taken: the next frame at this size captures).
      say("");
      log_ << "游戏窗口里没有找到别处的小地图，保持原区域" << std::endl;
      return;
    }
    if (!found) {
      follow_.not_found(now);
      say("游戏窗口里没有找到小地图，稍后再找");
      return;
    }
    std::optional<WindowPlacement> before = follow_.placement();
    // The screen rectangle stands in for a missing placement. It is converted with the window's
    // present position and gives nothing if it is not wholly inside.
    if (!before && on_screen_) before = place_in_window(*on_screen_, window);
    const MinimapRegion r = before ? settle_found_region(*before, client, *found) : *found;
    const WindowPlacement at{client, r};
    follow_.placed(at);
    // Stored before the callback, so the caller's next grab with this region is not mistaken for a
    // new pick. A grab still passing the old region would be, and would replace this placement.
    seen_region_ = r;
    if (on_placed_) on_placed_(at);
    say("");
    log_ << "在游戏窗口里找到小地图: left=" << r.left << " top=" << r.top << " " << r.width << "x"
         << r.height << std::endl;
  }

  // A state's line once, not every frame; "" marks a state with no line.
  void say(const std::string& line) {
    // Passing "" also forgets the last line, so a state that comes back after a normal capture is
    // logged again.
    if (line == said_) return;
    said_ = line;
    if (!line.empty()) log_ << line << std::endl;
  }

  std::unique_ptr<GameWindows> windows_;
  const std::string pattern_;
  std::optional<std::uint64_t> window_;
  WindowFollow follow_;
  const double search_s_;
  std::shared_ptr<std::atomic<bool>> look_again_;
  // Far in the past, so the first search for a window is due at once.
  double next_search_ = -1e300;
  MinimapRegion seen_region_;
  std::optional<MinimapRegion> on_screen_;
  FindInWindow find_;
  std::function<void(const WindowPlacement&)> on_placed_;
  // Held by reference: the stream has to outlive this object.
  std::ostream& log_;
  std::function<double()> clock_;
  std::optional<double> taken_;  // when the last grab's pixels were taken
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
