/*
 * Parses an HTTP request head from the bytes received so far and keeps nothing between calls, so a
 * caller passes the whole buffer again once more has arrived. The search for the blank line comes
 * first; only then are the request line and the fields checked, each filling the same result. One
 * bad line makes the whole head Malformed, yet what was parsed before it stays filled in, so
 * callers must look at the state first.
 */
#include "feed/http_head.h"

#include <algorithm>
#include <cctype>

namespace mmt {

namespace {

// RFC 9110 token characters: what a method or a field name may hold.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    // The character functions are undefined for negative values, which a plain char above 0x7f can
    // be.
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool has_control_bytes(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

bool parse_request_line(std::string_view line, HttpHead& head) {
  const std::size_t a = line.find(' ');
  // Without a first space, b takes over npos, so the next check covers both cases. Exactly two
  // spaces are accepted.
  const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos) return false;
  const std::string_view method = line.substr(0, a);
  const std::string_view target = line.substr(a + 1, b - a - 1);
  const std::string_view version = line.substr(b + 1);
  if (!is_token(method) || target.empty() || target.front() != '/' || has_control_bytes(target))
    return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  head.method = method;
  head.target = target;
  return true;
}

// A field that decides access or framing may come once only: two Host or
// Content-Length fields are the usual way to make two readers disagree.
bool set_once(std::string& field, bool& seen, std::string_view value) {
  // The flag, not the stored text, marks a repeat, so a field that came first with an empty value
  // still counts.
  if (seen) return false;
  seen = true;
  field = value;
  return true;
}

bool parse_fields(std::string_view fields, HttpHead& head) {
  bool seen_host = false, seen_origin = false, seen_upgrade = false, seen_length = false;
  std::string length;
  while (!fields.empty()) {
    const std::size_t end = fields.find("\r\n");
    const std::string_view line = fields.substr(0, end);
    fields.remove_prefix(end == std::string_view::npos ? fields.size() : end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;  // also folded lines (leading space)
    // The name is not trimmed: a space before the colon, as in "Host : a", fails the token check.
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (!is_token(name) || has_control_bytes(value)) return false;
    bool ok = true;
    if (equals_ignoring_case(name, "host")) {
      ok = set_once(head.host, seen_host, value);
    } else if (equals_ignoring_case(name, "origin")) {
      ok = set_once(head.origin, seen_origin, value);
    } else if (equals_ignoring_case(name, "upgrade")) {
      ok = set_once(head.upgrade, seen_upgrade, value);
    } else if (equals_ignoring_case(name, "content-length")) {
      // The digits are never converted to a number, so no length can overflow: "000" means no
      // body, "010" means one.
      ok = set_once(length, seen_length, value) && !value.empty() &&
           std::all_of(value.begin(), value.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
      if (ok) head.has_body |= value.find_first_not_of('0') != std::string_view::npos;
    } else if (equals_ignoring_case(name, "transfer-encoding")) {
      head.has_body = true;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal would otherwise read past the end of a shorter
  // b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

HttpHead parse_http_head(std::string_view data, std::size_t limit) {
  HttpHead head;
  // The blank line must lie wholly within the limit: with a limit of 100, it starts at 96 at the
  // latest.
  const std::size_t end = data.substr(0, limit).find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // The blank line may still come within the limit.
    head.state = data.size() >= limit ? HttpHead::State::TooLarge : HttpHead::State::Incomplete;
    return head;
  }
  // For "GET / HTTP/1.1" followed by the blank line, end is 14 and the size 18.
  head.size = end + 4;
  // Keeping the last CRLF means the request line is always found, and a head without fields leaves
  // an empty rest, which parses as valid.
  const std::string_view text = data.substr(0, end + 2);  // every line ends in CRLF
  const std::size_t line_end = text.find("\r\n");
  const bool ok = parse_request_line(text.substr(0, line_end), head) &&
                  parse_fields(text.substr(line_end + 2), head);
  head.state = ok ? HttpHead::State::Complete : HttpHead::State::Malformed;
  return head;
}

}  // namespace mmt
