#pragma once

// Who may use the live feed and what it serves. A loopback bind serves this
// machine only; any other bind needs the access token on every request and
// WebSocket handshake. Only four fixed routes exist: nothing a request names
// is ever looked up as a file.

#include <cstdint>
#include <string>
#include <string_view>

namespace mmt {

struct FeedAccess {
  std::uint16_t port = 0;
  bool loopback = true;
  std::string token;  // required when not empty
};

struct FeedRequest {
  std::string_view method;  // "GET", ...
  std::string_view path;    // the URL path, not decoded
  std::string_view host;    // the Host header
  std::string_view origin;  // the Origin header, empty when absent
  std::string_view token;   // the "token" query item, empty when absent
  bool upgrade = false;     // a WebSocket handshake
};

enum class FeedRoute { Page, Map, Markers, Feed, None };
enum class FeedVerdict { Serve, Forbidden, NotFound, MethodNotAllowed, UpgradeRequired };

struct FeedDecision {
  FeedRoute route;
  FeedVerdict verdict;
};

FeedDecision judge_feed_request(const FeedAccess& access, const FeedRequest& request);

// 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_address(std::string_view address);
// Compares in time independent of where the texts differ.
bool token_matches(std::string_view expected, std::string_view given);

}  // namespace mmt
