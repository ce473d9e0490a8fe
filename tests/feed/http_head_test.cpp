// Reading a request head: what the feed lets through and what it refuses
// before reading any further.

#include <gtest/gtest.h>

#include <string>

#include "feed/http_head.h"

namespace mmt {
namespace {

using State = HttpHead::State;

// One head and the outcome expected of it. has_body counts for complete heads alone and defaults
// to false, so the rows for other states leave it out.
struct HeadCase {
  const char* name;
  std::string data;
  State state;
  bool has_body = false;
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class HttpHeadTable : public ::testing::TestWithParam<HeadCase> {};

// The limit of 256 bytes is small enough for the padded rows to pass it: kGet has 38 bytes and the
// padding field adds over 300.
TEST_P(HttpHeadTable, Reads) {
  const HeadCase& c = GetParam();
  const HttpHead h = parse_http_head(c.data, 256);
  EXPECT_EQ(h.state, c.state) << c.name;
  // For the other states the body flag is not compared.
  if (c.state == State::Complete) {
    EXPECT_EQ(h.has_body, c.has_body) << c.name;
  }
}

// Ends after the Host line without the blank line, so a row can append fields; on its own it is an
// incomplete head.
const std::string kGet = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n";

// A missing blank line gives Incomplete while the data is within the limit, and a blank line
// beyond the limit does not rescue a head that is too long. A body is only announced here, not
// sent: a length of 300000000 is still Complete with has_body set, and a length of 0 means no
// body. Repeated Host or Content-Length fields are Malformed, as they would leave open which one
// counts. Bare line feeds do not end a line, so that row stays Incomplete.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpHeadTable,
    ::testing::Values(
        HeadCase{"plain", kGet + "\r\n", State::Complete},
        HeadCase{"no fields", "GET / HTTP/1.0\r\n\r\n", State::Complete},
        HeadCase{"half a head", kGet, State::Incomplete},
        HeadCase{"half a line", "GET / HT", State::Incomplete},
        HeadCase{"too long", kGet + "X-Pad: " + std::string(300, 'a'), State::TooLarge},
        HeadCase{"too long, blank line past the limit",
                 kGet + "X-Pad: " + std::string(300, 'a') + "\r\n\r\n", State::TooLarge},
        HeadCase{"a length", kGet + "Content-Length: 300000000\r\n\r\n", State::Complete, true},
        HeadCase{"a zero length", kGet + "Content-Length: 0\r\n\r\n", State::Complete, false},
        HeadCase{"chunked", kGet + "Transfer-Encoding: chunked\r\n\r\n", State::Complete, true},
        HeadCase{"two lengths", kGet + "Content-Length: 0\r\nContent-Length: 5\r\n\r\n",
                 State::Malformed},
        HeadCase{"a signed length", kGet + "Content-Length: -1\r\n\r\n", State::Malformed},
        HeadCase{"two hosts", kGet + "Host: evil.example\r\n\r\n", State::Malformed},
        HeadCase{"a folded line", kGet + "X-A: 1\r\n  continued\r\n\r\n", State::Malformed},
        HeadCase{"a field without colon", kGet + "Oops\r\n\r\n", State::Malformed},
        HeadCase{"a space in a name", kGet + "Bad Name: 1\r\n\r\n", State::Malformed},
        HeadCase{"a control byte", kGet + "X-A: a\x01z\r\n\r\n", State::Malformed},
        HeadCase{"an absolute target", "GET http://a/ HTTP/1.1\r\n\r\n", State::Malformed},
        HeadCase{"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n", State::Malformed},
        HeadCase{"no version", "GET /\r\n\r\n", State::Malformed},
        HeadCase{"extra spaces", "GET  / HTTP/1.1\r\n\r\n", State::Malformed},
        HeadCase{"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", State::Incomplete}));

// Field names match in any case and the spaces around a value are dropped, so "host:  localhost:1
// " yields "localhost:1". The target keeps its query.
TEST(HttpHead, KeepsTheFieldsThatDecideAccess) {
  const HttpHead h = parse_http_head(
      "GET /feed?token=ab HTTP/1.1\r\nhost:  localhost:1 \r\nORIGIN: http://localhost:1\r\n"
      "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\nGET /map.jpg HTTP/1.1\r\n\r\n",
      1024);
  ASSERT_EQ(h.state, State::Complete);
  EXPECT_EQ(h.method, "GET");
  EXPECT_EQ(h.target, "/feed?token=ab");
  EXPECT_EQ(h.host, "localhost:1");
  EXPECT_EQ(h.origin, "http://localhost:1");
  EXPECT_EQ(h.upgrade, "websocket");
  EXPECT_EQ(h.size, std::string("GET /feed?token=ab HTTP/1.1\r\nhost:  localhost:1 \r\n"
                                "ORIGIN: http://localhost:1\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\n\r\n")
                        .size());  // the pipelined request behind it is not read
}

}  // namespace
}  // namespace mmt
