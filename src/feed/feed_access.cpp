#include "feed/feed_access.h"

#include <algorithm>
#include <cctype>

#include "feed/http_head.h"

namespace mmt {

namespace {

FeedRoute route_of(std::string_view path) {
  if (path == "/") return FeedRoute::Page;
  if (path == "/map.jpg") return FeedRoute::Map;
  if (path == "/markers.json") return FeedRoute::Markers;
  if (path == "/feed") return FeedRoute::Feed;
  return FeedRoute::None;
}

// On a loopback bind the Host header must name this machine: a web page whose
// own host name resolves to 127.0.0.1 (DNS rebinding) is refused.
bool names_this_machine(std::string_view host, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix)
    return false;
  const std::string_view name = host.substr(0, host.size() - suffix.size());
  return equals_ignoring_case(name, "localhost") || name == "[::1]" || is_loopback_address(name);
}

// Browsers send Origin on every WebSocket handshake; only the page we serve
// may open the feed. Programs that send no Origin are not web pages.
bool same_origin(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() == scheme.size() + host.size() &&
        equals_ignoring_case(origin.substr(0, scheme.size()), scheme) &&
        equals_ignoring_case(origin.substr(scheme.size()), host))
      return true;
  }
  return false;
}

}  // namespace

bool is_loopback_address(std::string_view address) {
  if (equals_ignoring_case(address, "localhost") || address == "::1") return true;
  // 127.a.b.c with decimal parts
  if (address.substr(0, 4) != "127.") return false;
  int parts = 2;  // "127" and the one being read
  int digits = 0;
  for (const char c : address.substr(4)) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (std::isdigit(static_cast<unsigned char>(c)) && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 4 && digits > 0;
}

bool token_matches(std::string_view expected, std::string_view given) {
  unsigned char diff = expected.size() == given.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char g = i < given.size() ? given[i] : '\0';
    diff |= static_cast<unsigned char>(expected[i] ^ g);
  }
  return diff == 0;
}

FeedDecision judge_feed_request(const FeedAccess& access, const FeedRequest& request) {
  const FeedRoute route = route_of(request.path);
  const auto decide = [route](FeedVerdict v) { return FeedDecision{route, v}; };
  if (request.method != "GET") return decide(FeedVerdict::MethodNotAllowed);
  if (access.loopback && !names_this_machine(request.host, access.port))
    return decide(FeedVerdict::Forbidden);
  if (!access.token.empty() && !token_matches(access.token, request.token))
    return decide(FeedVerdict::Forbidden);
  if (route == FeedRoute::None) return decide(FeedVerdict::NotFound);
  if (request.upgrade) {
    if (route != FeedRoute::Feed) return decide(FeedVerdict::NotFound);
    if (!same_origin(request.origin, request.host)) return decide(FeedVerdict::Forbidden);
  } else if (route == FeedRoute::Feed) {
    return decide(FeedVerdict::UpgradeRequired);
  }
  return decide(FeedVerdict::Serve);
}

}  // namespace mmt
