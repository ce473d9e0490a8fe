// The live feed as other programs see it: real WebSocket clients (Qt's),
// raw HTTP requests, clients that stall or vanish, and a headless browser
// showing the page. The server runs on its own thread, so this thread may
// block on sockets while it serves.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <QNetworkInterface>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QWebSocket>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/display/markers.h"
#include "feed/live_feed.h"
#include "qt_spin.h"

namespace mmt {
namespace {

using test::spin_until;

cv::Mat test_map(int w, int h) {
  cv::Mat m(h, w, CV_8UC3, cv::Scalar(60, 120, 60));
  cv::rectangle(m, {w / 4, h / 4, w / 2, h / 2}, cv::Scalar(200, 180, 40), cv::FILLED);
  return m;
}

FeedOptions loopback_options() {
  FeedOptions o;
  o.maps = {{"main", test_map(1200, 800)}};
  return o;
}

TrackResult fix_at(int x, int y) { return {x, y, 0, false, 15.0}; }

// A WebSocket client that keeps every text it receives.
struct Listener {
  QWebSocket socket;
  std::vector<nlohmann::json> received;
  Listener() {
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& m) {
      received.push_back(nlohmann::json::parse(m.toStdString()));
    });
  }
  bool open(const QString& url, const QString& origin = {}) {
    QNetworkRequest request{QUrl(url)};
    if (!origin.isEmpty()) request.setRawHeader("Origin", origin.toUtf8());
    socket.open(request);
    return spin_until([this] {
             return socket.state() == QAbstractSocket::ConnectedState ||
                    socket.state() == QAbstractSocket::UnconnectedState;
           }) &&
           socket.state() == QAbstractSocket::ConnectedState;
  }
};

QString ws_url(const LiveFeed& feed, const std::string& query = "") {
  return QString::fromStdString("ws://127.0.0.1:" + std::to_string(feed.port()) + "/feed" + query);
}

// One raw HTTP exchange; returns the head and the body.
struct RawReply {
  std::string head, body;
  int status() const { return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0; }
};
RawReply raw_request(std::uint16_t port, const std::string& text) {
  QTcpSocket s;
  s.connectToHost(QHostAddress::LocalHost, port);
  if (!s.waitForConnected(3000)) return {};
  s.write(text.data(), qint64(text.size()));
  s.waitForBytesWritten(3000);
  std::string data;
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  while (s.waitForReadyRead(3000)) {
    data += s.readAll().toStdString();
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::smatch m;
      const std::string head = data.substr(0, head_end);
      if (std::regex_search(head, m, std::regex("Content-Length: *([0-9]+)", std::regex::icase)))
        length = std::stoul(m[1]);
    }
    if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
  }
  if (head_end == std::string::npos) return {data, ""};
  return {data.substr(0, head_end), data.substr(head_end + 4)};
}
std::string get(const std::string& target, std::uint16_t port, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
         "\r\n";
}
std::string handshake(const std::string& target, std::uint16_t port,
                      const std::string& extra = "") {
  return get(target, port,
             "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                 extra);
}

TEST(LiveFeed, ClientsReceiveEveryResultInOrderAndNewOnesTheLatestFirst) {
  LiveFeed feed(loopback_options());
  Listener early;
  ASSERT_TRUE(early.open(ws_url(feed)));
  ASSERT_TRUE(spin_until([&] { return feed.counters().clients == 1; }));
  for (int i = 0; i < 50; ++i) feed.publish(fix_at(100 + i, 200), 1000 + i);
  feed.publish({100, 200, 1, true, std::nullopt}, 2000);
  ASSERT_TRUE(spin_until([&] { return early.received.size() == 51; }));
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(early.received[i]["t"], 1000 + i);
    EXPECT_EQ(early.received[i]["x"], 100 + i);
  }
  const auto& hold = early.received.back();
  EXPECT_TRUE(hold["inertial"].get<bool>());
  EXPECT_TRUE(hold["heading"].is_null());
  EXPECT_EQ(hold["map"]["w"], 1200);
  EXPECT_EQ(hold["map"]["h"], 800);

  Listener late;
  ASSERT_TRUE(late.open(ws_url(feed)));
  ASSERT_TRUE(spin_until([&] { return late.received.size() == 1; }));
  EXPECT_EQ(late.received[0]["t"], 2000);
  feed.publish({std::nullopt, std::nullopt, 31, false, std::nullopt}, 3000);
  ASSERT_TRUE(spin_until([&] { return late.received.size() == 2 && early.received.size() == 52; }));
  EXPECT_TRUE(late.received[1]["x"].is_null());
}

TEST(LiveFeed, EachResultCarriesItsMapsSizeAndEachMapIsServedByItsId) {
  FeedOptions o = loopback_options();
  o.maps = {{"overworld", test_map(1200, 800)}, {"cave", test_map(300, 200)}};
  LiveFeed feed(o);
  const auto port = feed.port();
  Listener client;
  ASSERT_TRUE(client.open(ws_url(feed)));
  ASSERT_TRUE(spin_until([&] { return feed.counters().clients == 1; }));
  TrackResult below = fix_at(10, 20);
  below.map = "cave";
  feed.publish(below, 1000);
  ASSERT_TRUE(spin_until([&] { return client.received.size() == 1; }));
  EXPECT_EQ(client.received[0]["map"]["id"], "cave");
  EXPECT_EQ(client.received[0]["map"]["w"], 300);

  const auto image_of = [&](const std::string& target) {
    const RawReply r = raw_request(port, get(target, port));
    if (r.status() != 200) return cv::Size(-r.status(), 0);
    return cv::imdecode(std::vector<uchar>(r.body.begin(), r.body.end()), cv::IMREAD_COLOR).size();
  };
  EXPECT_EQ(image_of("/map.jpg"), cv::Size(1200, 800));  // the first map
  EXPECT_EQ(image_of("/map.jpg?id=cave"), cv::Size(300, 200));
  EXPECT_EQ(image_of("/map.jpg?id=overworld"), cv::Size(1200, 800));
  EXPECT_EQ(image_of("/map.jpg?id=..%2Fetc"), cv::Size(-404, 0));
}

TEST(LiveFeed, ServesThePageAndTheMapOnlyAtTheirRoutes) {
  FeedOptions o = loopback_options();
  o.maps = {{"main", test_map(6000, 3000)}};  // scaled down for browsers
  LiveFeed feed(o);
  const auto port = feed.port();

  const RawReply page = raw_request(port, get("/", port));
  EXPECT_EQ(page.status(), 200);
  EXPECT_NE(page.head.find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("/feed"), std::string::npos);

  const RawReply map = raw_request(port, get("/map.jpg", port));
  ASSERT_EQ(map.status(), 200);
  const cv::Mat img =
      cv::imdecode(std::vector<uchar>(map.body.begin(), map.body.end()), cv::IMREAD_COLOR);
  ASSERT_FALSE(img.empty());
  EXPECT_EQ(img.cols, 4096);
  EXPECT_EQ(img.rows, 2048);

  for (const char* path : {"/x", "/../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "//etc/passwd",
                           "/map.jpg/../../CMakeLists.txt", "/feed_page.html", "/index.html"}) {
    const RawReply r = raw_request(port, get(path, port));
    EXPECT_EQ(r.status(), 404) << path;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << path;
  }
  EXPECT_EQ(raw_request(port, get("/", port).replace(0, 3, "PUT")).status(), 405);
  EXPECT_EQ(raw_request(port, get("/feed", port)).status(), 426);
  // A page elsewhere whose name resolves here (DNS rebinding).
  EXPECT_EQ(
      raw_request(port, "GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n")
          .status(),
      403);
}

TEST(LiveFeed, RefusesHandshakesFromOtherSites) {
  LiveFeed feed(loopback_options());
  const auto port = feed.port();
  EXPECT_EQ(
      raw_request(port, handshake("/feed", port, "Origin: https://evil.example\r\n")).status(),
      403);
  EXPECT_EQ(raw_request(port, handshake("/", port)).status(), 404);
  EXPECT_EQ(raw_request(port, handshake("/feed", port)).status(), 101);

  Listener foreign;
  EXPECT_FALSE(foreign.open(ws_url(feed), "http://evil.example"));
  Listener ours;
  EXPECT_TRUE(ours.open(ws_url(feed), QString("http://127.0.0.1:%1").arg(port)));
  EXPECT_TRUE(spin_until([&] { return feed.counters().accepted == 2; }));  // the raw one and ours
}

TEST(LiveFeed, AnotherAddressNeedsTheToken) {
  FeedOptions o = loopback_options();
  o.bind = "0.0.0.0";
  LiveFeed feed(o);
  ASSERT_EQ(feed.token().size(), 32u);
  EXPECT_NE(feed.page_url().find("?token=" + feed.token()), std::string::npos);
  bool networked = false;  // the page's address names one another device can reach
  for (const QHostAddress& a : QNetworkInterface::allAddresses())
    networked |= a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback();
  if (networked) {
    EXPECT_EQ(feed.page_url().find("0.0.0.0"), std::string::npos);
  }
  const auto port = feed.port();
  const std::string t = "?token=" + feed.token();

  EXPECT_EQ(raw_request(port, get("/", port)).status(), 403);
  EXPECT_EQ(raw_request(port, get("/map.jpg", port)).status(), 403);
  EXPECT_EQ(raw_request(port, get("/?token=wrong", port)).status(), 403);
  EXPECT_EQ(raw_request(port, get("/x" + t, port)).status(), 404);
  EXPECT_EQ(raw_request(port, get("/" + t, port)).status(), 200);
  EXPECT_EQ(raw_request(port, get("/map.jpg" + t, port)).status(), 200);
  EXPECT_EQ(raw_request(port, get("/markers.json", port)).status(), 403);
  EXPECT_EQ(raw_request(port, get("/markers.json" + t, port)).status(), 200);

  Listener without;
  EXPECT_FALSE(without.open(ws_url(feed)));
  Listener with;
  EXPECT_TRUE(with.open(ws_url(feed, t)));
  EXPECT_NE(LiveFeed(loopback_options()).page_url().find("http://127.0.0.1:"), std::string::npos);
}

TEST(LiveFeed, ReportsAnAddressItCannotUse) {
  LiveFeed first(loopback_options());
  FeedOptions busy = loopback_options();
  busy.port = first.port();
  try {
    LiveFeed second(busy);
    FAIL() << "a busy port was taken";
  } catch (const FeedError& e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(first.port())), std::string::npos);
  }
  FeedOptions bad = loopback_options();
  bad.bind = "not-an-address";
  EXPECT_THROW(LiveFeed{bad}, FeedError);
}

// A client that completes the handshake and then never reads: a small
// receive window so that the server's buffers, not the kernel's, fill up.
struct StuckClient {
  int fd = -1;
  explicit StuckClient(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 2048;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string h = handshake("/feed", port);
    (void)::send(fd, h.data(), h.size(), 0);
  }
  ~StuckClient() { ::close(fd); }
};

bool in_order(const std::vector<nlohmann::json>& received) {
  for (std::size_t k = 1; k < received.size(); ++k)
    if (received[k]["t"].get<int>() <= received[k - 1]["t"].get<int>()) return false;
  return true;
}

TEST(LiveFeed, TwoHundredClientsAndAStuckOneAreAllServedInOrder) {
  FeedOptions o = loopback_options();
  o.queue_limit = 16;
  LiveFeed feed(o);
  std::vector<std::unique_ptr<Listener>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<Listener>());
    clients.back()->socket.open(QUrl(ws_url(feed)));
  }
  StuckClient stuck(feed.port());
  ASSERT_TRUE(spin_until([&] { return feed.counters().clients == 201; }, 20000))
      << feed.counters().clients << " clients, " << feed.counters().accepted << " accepted, "
      << feed.counters().evicted << " evicted, " << feed.counters().closed_idle << " idle, "
      << feed.counters().closed_stuck << " stuck, " << feed.counters().closed_abusive << " abusive";

  const int rounds = 300;
  long most_queued = 0;
  for (int i = 0; i < rounds; ++i) {
    feed.publish(fix_at(i, i), i);
    test::spin_for(2);
    most_queued = std::max(most_queued, long(feed.counters().queued_bytes));
  }
  ASSERT_TRUE(spin_until(
      [&] {
        for (const auto& c : clients)
          if (c->received.empty() || c->received.back()["t"] != rounds - 1) return false;
        return true;
      },
      20000));
  for (const auto& c : clients) {
    ASSERT_TRUE(in_order(c->received));
    EXPECT_EQ(c->received.size(), std::size_t(rounds));  // these read: none dropped
  }
  EXPECT_LT(most_queued, 201L * (16 * 1024 + 16 * 512));
}

// Enough messages to fill the kernel's buffers for a peer that reads nothing
// (about 2 MB on Linux): from then on its queue drops the oldest, and what the
// server holds for it stays bounded however long the flood.
TEST(LiveFeed, AStuckClientLosesItsOldestMessages) {
  FeedOptions o = loopback_options();
  o.queue_limit = 16;
  o.stuck_after = std::chrono::milliseconds(120000);  // not closed during this test
  LiveFeed feed(o);
  Listener reader;
  ASSERT_TRUE(reader.open(ws_url(feed)));
  StuckClient stuck(feed.port());
  ASSERT_TRUE(spin_until([&] { return feed.counters().clients == 2; }));

  long most_queued = 0;
  int sent = 0;
  const auto flood_until_dropping = [&] {
    for (int k = 0; k < 500; ++k, ++sent) feed.publish(fix_at(sent % 1000, 7), sent);
    test::spin_for(5);
    most_queued = std::max(most_queued, long(feed.counters().queued_bytes));
    return feed.counters().dropped > 0;
  };
  ASSERT_TRUE(spin_until(flood_until_dropping, 120000)) << sent << " sent";
  // Ours and the kernel's buffers for two clients, however long the flood.
  EXPECT_LT(most_queued, 2L * (16 * 1024 + 16 * 512)) << sent << " sent";
  feed.publish(fix_at(1, 1), sent);
  ASSERT_TRUE(
      spin_until([&] { return !reader.received.empty() && reader.received.back()["t"] == sent; }));
  EXPECT_TRUE(in_order(reader.received));
}

// A peer that reads nothing never answers a ping: it is closed once it has
// been silent for `stuck_after`, and a client that reads goes on.
TEST(LiveFeed, AStuckClientIsClosedOnTime) {
  FeedOptions o = loopback_options();
  o.queue_limit = 16;
  o.stuck_after = std::chrono::milliseconds(300);
  LiveFeed feed(o);
  Listener reader;
  ASSERT_TRUE(reader.open(ws_url(feed)));
  StuckClient stuck(feed.port());
  ASSERT_TRUE(spin_until([&] { return feed.counters().clients == 2; }));
  int sent = 0;
  const auto publish_until_closed = [&] {
    for (int k = 0; k < 50; ++k, ++sent) feed.publish(fix_at(sent % 1000, 7), sent);
    test::spin_for(5);
    return feed.counters().closed_stuck == 1;
  };
  ASSERT_TRUE(spin_until(publish_until_closed, 20000)) << sent << " sent";
  EXPECT_TRUE(spin_until([&] { return feed.counters().clients == 1; }));
  feed.publish(fix_at(1, 1), sent);
  ASSERT_TRUE(
      spin_until([&] { return !reader.received.empty() && reader.received.back()["t"] == sent; }));
  EXPECT_TRUE(in_order(reader.received));
}

TEST(LiveFeed, ClientsThatDropMidMessageLeaveNoTrace) {
  LiveFeed feed(loopback_options());
  const auto port = feed.port();
  {
    // Half a handshake, then gone.
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(s.waitForConnected(3000));
    s.write("GET /feed HTTP/1.1\r\nHost: 127.0.0.1:");
    s.waitForBytesWritten(1000);
    s.abort();
  }
  std::vector<std::unique_ptr<Listener>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<Listener>());
    ASSERT_TRUE(clients.back()->open(ws_url(feed)));
  }
  ASSERT_TRUE(spin_until([&] { return feed.counters().clients == 20; }));
  for (int i = 0; i < 200; ++i) {
    feed.publish(fix_at(i, i), i);
    if (i % 10 == 0) clients[std::size_t(i / 10)]->socket.abort();  // mid-stream
  }
  ASSERT_TRUE(spin_until([&] { return feed.counters().clients == 0; }, 10000));
  EXPECT_EQ(feed.counters().queued_bytes, 0);
  Listener after;
  ASSERT_TRUE(after.open(ws_url(feed)));
  ASSERT_TRUE(spin_until([&] { return !after.received.empty(); }));
  EXPECT_EQ(after.received[0]["t"], 199);
}

// --- Clients that try to make the feed hold memory, sockets or time -------

// A raw TCP peer with a blocking socket and timeouts.
struct RawPeer {
  int fd = -1;
  explicit RawPeer(std::uint16_t port, int receive_buffer = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval tv{0, 200 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawPeer() {
    if (fd >= 0) ::close(fd);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  // Bytes the kernel took before the peer closed, `total` was sent, or a send
  // stalled for `patience_ms`.
  std::size_t send_up_to(const std::string& chunk, std::size_t total, int patience_ms = 2000) {
    std::size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
    while (sent < total && std::chrono::steady_clock::now() < end) {
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n > 0) sent += std::size_t(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // closed on us
    }
    return sent;
  }
  bool send_text(const std::string& text) { return send_up_to(text, text.size()) == text.size(); }
  // Everything until the server closes or `ms` pass; `closed` tells which.
  std::string read_until_closed(int ms, bool* closed = nullptr) {
    std::string out;
    char buf[65536];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool eof = false;
    while (std::chrono::steady_clock::now() < end) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, std::size_t(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        eof = true;
        break;
      }
    }
    if (closed) *closed = eof;
    return out;
  }
};

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A masked client frame (clients must mask): opcode 0x9 is a ping.
std::string client_frame(unsigned opcode, const std::string& payload) {
  std::string f;
  f += char(0x80 | opcode);
  f += char(0x80 | payload.size());  // payloads under 126 bytes
  f += std::string("\x01\x02\x03\x04", 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    f += char(payload[i] ^ "\x01\x02\x03\x04"[i % 4]);
  return f;
}

struct BodyCase {
  const char* name;
  std::string head;  // followed by an endless body
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class FeedRefusesBodies : public ::testing::TestWithParam<BodyCase> {};

// Any route, any method, any way of announcing it: the answer comes before
// the body is read, and the connection closes under the sender.
TEST_P(FeedRefusesBodies, BeforeReadingThem) {
  LiveFeed feed(loopback_options());
  const auto port = feed.port();
  std::string head = GetParam().head;
  if (const auto at = head.find("PORT"); at != std::string::npos)
    head.replace(at, 4, std::to_string(port));
  RawPeer peer(port);
  ASSERT_TRUE(peer.send_text(head));
  const std::string reply = peer.read_until_closed(1000);
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply.substr(0, 80);
  // 200 MB offered: the kernel's buffers take a few MB, then the connection is gone.
  const std::size_t taken = peer.send_up_to(std::string(1 << 20, 'x'), 200u << 20);
  EXPECT_LT(taken, 32u << 20);
  EXPECT_GE(feed.counters().refused_bodies, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FeedRefusesBodies,
    ::testing::Values(
        BodyCase{"post",
                 "POST / HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nContent-Length: 300000000\r\n\r\n"},
        BodyCase{
            "get with a body",
            "GET /map.jpg HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nContent-Length: 9999999\r\n\r\n"},
        BodyCase{"chunked",
                 "PUT /feed HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n"},
        BodyCase{"foreign host",
                 "POST / HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 1000000\r\n\r\n"}));

TEST(LiveFeedLimits, PipelinedRequestsGetOneAnswerAndAClose) {
  LiveFeed feed(loopback_options());
  const auto port = feed.port();
  RawPeer peer(port);
  std::string many;
  for (int i = 0; i < 300; ++i) many += get("/map.jpg", port);
  ASSERT_TRUE(peer.send_text(many));
  bool closed = false;
  const std::string reply = peer.read_until_closed(5000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u);
}

struct HeadAttack {
  const char* name;
  std::string text;    // sent, then nothing more
  const char* status;  // the answer, or "" for a close without one
};

void PrintTo(const HeadAttack& c, std::ostream* os) { *os << c.name; }

class FeedHeads : public ::testing::TestWithParam<HeadAttack> {};

TEST_P(FeedHeads, AreBoundedInSizeAndTime) {
  FeedOptions o = loopback_options();
  o.limits.head_time = std::chrono::milliseconds(300);
  LiveFeed feed(o);
  RawPeer peer(feed.port());
  ASSERT_TRUE(peer.send_text(GetParam().text));
  bool closed = false;
  const std::string reply = peer.read_until_closed(3000, &closed);
  EXPECT_TRUE(closed) << "still open";
  const std::string status = GetParam().status;
  if (status.empty()) {
    EXPECT_EQ(reply, "");
  } else {
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + status, 0), 0u) << reply.substr(0, 60);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FeedHeads,
    ::testing::Values(HeadAttack{"half a head", "GET / HTTP/1.1\r\nHost: 127", ""},
                      HeadAttack{"nothing at all", "", ""},
                      HeadAttack{"endless fields",
                                 "GET / HTTP/1.1\r\n" + std::string(20000, 'a') + ": b\r\n", "431"},
                      HeadAttack{"garbage", "\x16\x03\x01\x02\r\n\r\n", "400"},
                      HeadAttack{"two hosts",
                                 "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\nHost: evil\r\n\r\n",
                                 "400"}));

// Connections that never finish their heads fill every request slot: a real
// request still gets in (the longest-waiting one makes way) and the rest go
// on time.
TEST(LiveFeedLimits, AFullHouseOfHalfHeadsNeverLocksOutARequest) {
  FeedOptions o = loopback_options();
  o.limits.requests = 8;
  o.limits.head_time = std::chrono::milliseconds(1500);
  LiveFeed feed(o);
  const auto port = feed.port();
  std::vector<std::unique_ptr<RawPeer>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawPeer>(port));
    slow.back()->send_text("GET / HTTP/1.1\r\n");
  }
  test::spin_for(400);  // the slow ones have had their moment
  EXPECT_EQ(raw_request(port, get("/", port)).status(), 200);
  ASSERT_TRUE(
      spin_until([&] { return feed.counters().closed_idle + feed.counters().evicted >= 40; }));
  for (auto& p : slow) {
    bool closed = false;
    p->read_until_closed(500, &closed);
    EXPECT_TRUE(closed);
  }
}

// A WebSocket client that pings as fast as it can and reads nothing: Qt
// answers every ping, so the answers would pile up in our buffers.
TEST(LiveFeedLimits, APingFloodThatReadsNothingIsClosed) {
  LiveFeed feed(loopback_options());
  const auto port = feed.port();
  Listener reader;
  ASSERT_TRUE(reader.open(ws_url(feed)));
  RawPeer flood(port, 2048);
  ASSERT_TRUE(flood.send_text(handshake("/feed", port)));
  ASSERT_TRUE(spin_until([&] { return feed.counters().clients == 2; }));
  const std::string ping = client_frame(0x9, std::string(125, 'p'));
  std::string burst;
  for (int i = 0; i < 500; ++i) burst += ping;
  const std::size_t sent = flood.send_up_to(burst, 1u << 30, 10000);
  EXPECT_LT(sent, 64u << 20);  // closed long before a GB
  EXPECT_TRUE(spin_until([&] { return feed.counters().closed_abusive == 1; }));
  EXPECT_TRUE(spin_until([&] { return feed.counters().clients == 1; }));
  feed.publish(fix_at(5, 5), 77);
  EXPECT_TRUE(
      spin_until([&] { return !reader.received.empty() && reader.received.back()["t"] == 77; }));
  // The flood's address is turned away for a while, so that reconnecting at
  // once does not keep the feed busy; then it may come back.
  Listener again;
  EXPECT_FALSE(again.open(ws_url(feed)));
  EXPECT_GE(feed.counters().turned_away, 1);
  test::spin_for(1100);
  Listener later;
  EXPECT_TRUE(later.open(ws_url(feed)));
}

// Clients that hold a WebSocket open and answer nothing are closed after
// `stuck_after`, and while they fill every slot a new client still gets in.
TEST(LiveFeedLimits, SilentClientsMakeWayAndAreClosedOnTime) {
  FeedOptions o = loopback_options();
  o.max_clients = 6;
  o.stuck_after = std::chrono::milliseconds(1500);
  LiveFeed feed(o);
  const auto port = feed.port();
  std::vector<std::unique_ptr<RawPeer>> silent;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(std::make_unique<RawPeer>(port, 2048));
    ASSERT_TRUE(silent.back()->send_text(handshake("/feed", port)));
  }
  ASSERT_TRUE(spin_until([&] { return feed.counters().accepted == 6; }));
  Listener newcomer;
  ASSERT_TRUE(newcomer.open(ws_url(feed)));
  EXPECT_TRUE(spin_until([&] { return feed.counters().evicted == 1; }));
  // The newcomer answers pings; the silent ones go.
  EXPECT_TRUE(spin_until([&] { return feed.counters().clients == 1; }, 5000));
  EXPECT_EQ(feed.counters().closed_stuck, 5);
  feed.publish(fix_at(9, 9), 99);
  EXPECT_TRUE(spin_until(
      [&] { return !newcomer.received.empty() && newcomer.received.back()["t"] == 99; }));
}

// The page in a real browser: the marker drawn where the feed puts it.
TEST(LiveFeedPage, ABrowserShowsTheMarkerAtTheFedPosition) {
  const QString browser = QStandardPaths::findExecutable(QStringLiteral("chromium"));
  if (browser.isEmpty()) GTEST_SKIP() << "no chromium";
  FeedOptions options = loopback_options();
  options.markers_json = markers_json({{320, 500, "Chest", "chest", ""},
                                       {330, 510, "<b>Camp</b>", "camp", "main"},
                                       {330, 510, "Cave mouth", "", "cave"}});
  LiveFeed feed(std::move(options));
  feed.publish(fix_at(300, 500), 1);
  TrackResult last = fix_at(310, 520);
  last.map = "main";
  feed.publish(last, 2);

  const auto profile =
      std::filesystem::temp_directory_path() / ("mmt-chromium-" + std::to_string(::getpid()));
  QProcess chromium;
  chromium.start(browser, {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                           "--user-data-dir=" + QString::fromStdString(profile.string()),
                           "--window-size=800,600", "--virtual-time-budget=5000", "--dump-dom",
                           QString::fromStdString(feed.page_url())});
  ASSERT_TRUE(chromium.waitForStarted(10000));
  // The server answers on its own thread while this one waits.
  ASSERT_TRUE(chromium.waitForFinished(60000));
  std::filesystem::remove_all(profile);
  const std::string dom = chromium.readAllStandardOutput().toStdString();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom, m, std::regex("<body([^>]*)>"))) << dom.substr(0, 400);
  const std::string body = m[1];
  const auto attr = [&](const std::string& name) -> std::optional<double> {
    std::smatch a;
    if (!std::regex_search(body, a, std::regex(name + "=\"([-0-9.]+)\""))) return std::nullopt;
    return std::stod(a[1]);
  };
  ASSERT_TRUE(attr("data-marker-x")) << body;
  EXPECT_EQ(*attr("data-marker-x"), 310);
  EXPECT_EQ(*attr("data-marker-y"), 520);
  // Following: the marker sits in the middle of the map view.
  ASSERT_TRUE(attr("data-marker-screen-x") && attr("data-view-w")) << body;
  EXPECT_GT(*attr("data-view-w"), 400);
  EXPECT_NEAR(*attr("data-marker-screen-x"), *attr("data-view-w") / 2, 1);
  EXPECT_NEAR(*attr("data-marker-screen-y"), *attr("data-view-h") / 2, 1);
  // The player's markers: all three read, the one on another map left out.
  EXPECT_EQ(attr("data-markers"), 3) << body;
  EXPECT_EQ(attr("data-markers-shown"), 2) << body;
  EXPECT_EQ(dom.find("<b>Camp</b>"), std::string::npos) << "a label is text, not markup";
}

}  // namespace
}  // namespace mmt
