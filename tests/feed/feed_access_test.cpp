// Who may use the live feed, and what it serves: the decisions alone, for
// every kind of request (the server test sends real ones).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "feed/feed_access.h"
#include "feed/feed_message.h"

namespace mmt {
namespace {

// Checks the feed's access rules and message text as plain function calls, without a socket. Each
// row pairs a FeedAccess with a FeedRequest, and the parameterised test hands both to
// judge_feed_request and compares the verdict. Two shared settings serve the rows: loopback
// without a token, and a home network with one. The tests after the table cover the helpers for
// loopback addresses and token comparison, and then the JSON that feed_message makes of a
// TrackResult.
struct AccessCase {
  const char* name;
  FeedAccess access;
  FeedRequest request;
  FeedVerdict verdict;
};

// GoogleTest finds this overload by the argument's type and prints the row's name in a failure
// instead of its raw bytes.
void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }

// The empty token goes with loopback access: the rows using this setting send none and are judged
// by host, origin, path and method.
const FeedAccess kLoopback{8765, true, ""};
// Requests under this setting must carry the full 32 characters; a prefix or a changed last
// character is refused.
const FeedAccess kHomeNetwork{8765, false, "0123456789abcdef0123456789abcdef"};

class FeedAccessTable : public ::testing::TestWithParam<AccessCase> {};

TEST_P(FeedAccessTable, Decides) {
  const AccessCase& c = GetParam();
  EXPECT_EQ(judge_feed_request(c.access, c.request).verdict, c.verdict) << c.name;
}

// Short names for the verdicts that recur in the table; the rarer ones are spelled out in their
// rows.
constexpr auto Serve = FeedVerdict::Serve;
constexpr auto Forbidden = FeedVerdict::Forbidden;
constexpr auto NotFound = FeedVerdict::NotFound;

// A request lists method, path, Host, Origin, token and whether it is a WebSocket handshake. The
// order of the checks shows in the verdicts: without the token an unknown path is Forbidden, not
// NotFound, so the answer does not tell which paths exist. An empty Origin passes, while a given
// one must match the feed's own address including the port, so port 9000 is refused. A handshake
// is served at /feed alone, and /feed without one asks for an upgrade.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeedAccessTable,
    ::testing::Values(
        AccessCase{"page", kLoopback, {"GET", "/", "127.0.0.1:8765", "", "", false}, Serve},
        AccessCase{"page by name", kLoopback, {"GET", "/", "LocalHost:8765", "", "", false}, Serve},
        AccessCase{"page on ::1", kLoopback, {"GET", "/", "[::1]:8765", "", "", false}, Serve},
        AccessCase{"map", kLoopback, {"GET", "/map.jpg", "127.0.0.1:8765", "", "", false}, Serve},
        AccessCase{"feed", kLoopback, {"GET", "/feed", "127.0.0.1:8765", "", "", true}, Serve},
        AccessCase{"feed from our page",
                   kLoopback,
                   {"GET", "/feed", "localhost:8765", "http://localhost:8765", "", true},
                   Serve},
        AccessCase{"feed from another site",
                   kLoopback,
                   {"GET", "/feed", "127.0.0.1:8765", "https://evil.example", "", true},
                   Forbidden},
        AccessCase{"feed from a file page",
                   kLoopback,
                   {"GET", "/feed", "127.0.0.1:8765", "null", "", true},
                   Forbidden},
        AccessCase{"feed from another port",
                   kLoopback,
                   {"GET", "/feed", "127.0.0.1:8765", "http://127.0.0.1:9000", "", true},
                   Forbidden},
        AccessCase{"rebound host name",
                   kLoopback,
                   {"GET", "/", "evil.example:8765", "", "", false},
                   Forbidden},
        AccessCase{"host on another port",
                   kLoopback,
                   {"GET", "/", "127.0.0.1:80", "", "", false},
                   Forbidden},
        AccessCase{"no host", kLoopback, {"GET", "/", "", "", "", false}, Forbidden},
        AccessCase{
            "unknown path", kLoopback, {"GET", "/x", "127.0.0.1:8765", "", "", false}, NotFound},
        AccessCase{"parent path",
                   kLoopback,
                   {"GET", "/../etc/passwd", "127.0.0.1:8765", "", "", false},
                   NotFound},
        AccessCase{"encoded parent path",
                   kLoopback,
                   {"GET", "/%2e%2e/map.jpg", "127.0.0.1:8765", "", "", false},
                   NotFound},
        AccessCase{"double slash",
                   kLoopback,
                   {"GET", "//map.jpg", "127.0.0.1:8765", "", "", false},
                   NotFound},
        AccessCase{"page file name",
                   kLoopback,
                   {"GET", "/feed_page.html", "127.0.0.1:8765", "", "", false},
                   NotFound},
        AccessCase{"handshake on the page",
                   kLoopback,
                   {"GET", "/", "127.0.0.1:8765", "", "", true},
                   NotFound},
        AccessCase{"feed without handshake",
                   kLoopback,
                   {"GET", "/feed", "127.0.0.1:8765", "", "", false},
                   FeedVerdict::UpgradeRequired},
        AccessCase{"post",
                   kLoopback,
                   {"POST", "/", "127.0.0.1:8765", "", "", false},
                   FeedVerdict::MethodNotAllowed},
        AccessCase{"home network with the token",
                   kHomeNetwork,
                   {"GET", "/", "192.168.1.5:8765", "", "0123456789abcdef0123456789abcdef", false},
                   Serve},
        AccessCase{"home network without it",
                   kHomeNetwork,
                   {"GET", "/", "192.168.1.5:8765", "", "", false},
                   Forbidden},
        AccessCase{
            "home network, wrong token",
            kHomeNetwork,
            {"GET", "/map.jpg", "192.168.1.5:8765", "", "0123456789abcdef0123456789abcdee", false},
            Forbidden},
        AccessCase{"home network, token prefix",
                   kHomeNetwork,
                   {"GET", "/", "192.168.1.5:8765", "", "0123456789abcdef", false},
                   Forbidden},
        AccessCase{"home network handshake without it",
                   kHomeNetwork,
                   {"GET", "/feed", "192.168.1.5:8765", "", "", true},
                   Forbidden},
        AccessCase{"home network handshake from the page",
                   kHomeNetwork,
                   {"GET", "/feed", "192.168.1.5:8765", "http://192.168.1.5:8765",
                    "0123456789abcdef0123456789abcdef", true},
                   Serve},
        AccessCase{"home network unknown path, no token",
                   kHomeNetwork,
                   {"GET", "/etc/passwd", "192.168.1.5:8765", "", "", false},
                   Forbidden}),
    [](const ::testing::TestParamInfo<AccessCase>& p) {
      // GoogleTest accepts only letters, digits and underscores here, so "page on ::1" becomes
      // "page_on___1". Row names must still differ after this replacement, because duplicate test
      // names are rejected.
      std::string n;
      for (const char ch : std::string(p.param.name)) n += std::isalnum(ch) ? ch : '_';
      return n;
    });

TEST(FeedAccess, LoopbackAddresses) {
  // The whole 127.x.x.x range counts, not just 127.0.0.1.
  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "localhost"})
    EXPECT_TRUE(is_loopback_address(a)) << a;
  for (const char* a : {"0.0.0.0", "192.168.1.5", "127.0.0", "127.0.0.1.5", "127..0.1",
                        "1127.0.0.1", "127.0.0.1:80", "127.0.0.1234", "", "::"})
    EXPECT_FALSE(is_loopback_address(a)) << a;
}

// Lengths must agree as well as characters: a shorter, a longer and an empty second argument all
// fail.
TEST(FeedAccess, TokenComparison) {
  EXPECT_TRUE(token_matches("abc", "abc"));
  EXPECT_FALSE(token_matches("abc", "abd"));
  EXPECT_FALSE(token_matches("abc", "ab"));
  EXPECT_FALSE(token_matches("abc", "abcd"));
  EXPECT_FALSE(token_matches("abc", ""));
}

TEST(FeedMessage, CarriesTheDocumentedFields) {
  struct Case {
    TrackResult r;
    const char* expected;
  };
  // The comparison is on exact text, so key order and number format are part of what is checked.
  // The heading is rounded to one decimal (12.345 gives 12.3) and the confidence to three (0.87654
  // gives 0.877). Missing positions and headings are written as null rather than left out, so a
  // reader finds the same keys in each message.
  const Case cases[] = {
      {{120, 340, 0, false, 12.345, TrackState::tracking, 0.87654, 7, "main"},
       R"({"t":1700000000123,"x":120,"y":340,"lost_frames":0,"inertial":false,"heading":12.3,)"
       R"("map":{"w":4096,"h":3072,"id":"main"},"state":"tracking","confidence":0.877,"seq":7})"},
      {{120, 340, 3, true, std::nullopt, TrackState::relocating, 0.5, 8, "cave"},
       R"({"t":1700000000123,"x":120,"y":340,"lost_frames":3,"inertial":true,"heading":null,)"
       R"("map":{"w":4096,"h":3072,"id":"cave"},"state":"relocating","confidence":0.5,"seq":8})"},
      {{std::nullopt, std::nullopt, 40, false, std::nullopt, TrackState::lost, 0.0, 9, "main"},
       R"({"t":1700000000123,"x":null,"y":null,"lost_frames":40,"inertial":false,)"
       R"("heading":null,"map":{"w":4096,"h":3072,"id":"main"},"state":"lost","confidence":0.0,)"
       R"("seq":9})"},
  };
  for (const Case& c : cases) {
    // The map's width and height come from the caller, while its id comes from the result.
    const std::string text = feed_message(c.r, 1700000000123, 4096, 3072);
    EXPECT_EQ(text, c.expected);
    EXPECT_TRUE(nlohmann::json::accept(text));
  }
}

}  // namespace
}  // namespace mmt
