#pragma once

// The head of one HTTP request (request line and header fields), read from the
// bytes a client has sent so far. The feed never reads more than a head: no
// route takes a body, so a request that announces one is refused before any
// of it is read.

#include <cstddef>
#include <string>
#include <string_view>

namespace mmt {

struct HttpHead {
  enum class State {
    Incomplete,  // no blank line yet, within the limit: wait for more
    Complete,
    TooLarge,   // no blank line within the limit (431)
    Malformed,  // not a request we can read safely (400)
  };
  State state = State::Incomplete;
  std::size_t size = 0;  // bytes up to and including the blank line
  std::string method, target;
  std::string host, origin, upgrade;  // empty when absent
  bool has_body = false;              // a Content-Length above 0 or any Transfer-Encoding
};

// `limit` bounds the head's size in bytes.
HttpHead parse_http_head(std::string_view data, std::size_t limit);

// ASCII comparison without regard to case (header names, scheme and host).
bool equals_ignoring_case(std::string_view a, std::string_view b);

}  // namespace mmt
