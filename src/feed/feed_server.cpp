#include "feed/feed_server.h"

#include <algorithm>

#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "feed/http_head.h"

#if __has_include(<sys/resource.h>)
#include <sys/resource.h>
#endif

namespace mmt {

namespace {

// Browsers show the map well at this size; bigger maps are scaled down.
constexpr int kMapSide = 4096;
// WebSocket frames from clients: they have nothing to say but pongs.
constexpr qint64 kMaxIncoming = 4096;
// How long a new connection may take to send its head before a full house
// may close it for a newcomer.
constexpr auto kGrace = std::chrono::milliseconds(250);
// Connections the kernel completes and queues for us while we are busy: a
// crowd arriving at once waits there instead of having its handshakes
// dropped and retried a second later.
constexpr int kBacklog = 1024;
// Addresses remembered for their abuse at most (a crowd of them is forgotten).
constexpr std::size_t kMaxCooling = 4096;
// Files the rest of the program may hold open beside the feed's sockets.
constexpr std::size_t kOtherFiles = 128;

QByteArray read_page() {
  QFile f(QStringLiteral(":/feed/feed_page.html"));
  if (!f.open(QIODevice::ReadOnly)) throw FeedError("the feed page is missing from the program");
  return f.readAll();
}

QByteArray status_line(FeedVerdict v) {
  switch (v) {
    case FeedVerdict::Forbidden:
      return "403 Forbidden";
    case FeedVerdict::MethodNotAllowed:
      return "405 Method Not Allowed";
    case FeedVerdict::UpgradeRequired:
      return "426 Upgrade Required";
    default:
      return "404 Not Found";
  }
}

// Sockets this process may open: the feed must stay below it, or accepting
// fails for everyone (and the listening socket pauses for good).
std::size_t open_file_limit() {
#if __has_include(<sys/resource.h>)
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
    return std::size_t(r.rlim_cur);
#endif
  return 16384;
}

std::size_t client_limit(const FeedOptions& options, const FeedLimits& limits) {
  const std::size_t files = open_file_limit();
  const std::size_t reserved = kOtherFiles + limits.requests;
  const std::size_t room = files > reserved + 16 ? files - reserved : 16;
  return std::max<std::size_t>(1, std::min(options.max_clients, room));
}

FeedRequest feed_request_of(const HttpHead& head) {
  FeedRequest r;
  r.method = head.method;
  r.host = head.host;
  r.origin = head.origin;
  r.upgrade = equals_ignoring_case(head.upgrade, "websocket");
  return r;
}

}  // namespace

FeedServer::FeedServer(const FeedOptions& options, FeedAccess access, FeedCounters& counters)
    : options_(options),
      access_(std::move(access)),
      counters_(counters),
      limits_(options_.limits),
      max_clients_(client_limit(options_, limits_)),
      page_(read_page()),
      markers_(QByteArray::fromStdString(options.markers_json)),
      websockets_(QString(), QWebSocketServer::NonSecureMode) {
  tcp_.setListenBacklogSize(kBacklog);
  websockets_.setHandshakeTimeout(int(limits_.head_time.count()));
  QObject::connect(&tcp_, &QTcpServer::newConnection, this, [this] { accept_connections(); });
  QObject::connect(&websockets_, &QWebSocketServer::newConnection, this,
                   [this] { accept_clients(); });
  // Out of sockets: make room and try again on the next tick.
  QObject::connect(&tcp_, &QTcpServer::acceptError, this,
                   [this](QAbstractSocket::SocketError) { make_room_for_request(); });
  const auto period = std::clamp(options_.stuck_after / 5, std::chrono::milliseconds(20),
                                 std::chrono::milliseconds(1000));
  ticker_.setInterval(int(period.count()));
  QObject::connect(&ticker_, &QTimer::timeout, this, [this] { tick(); });
  ticker_.start();
}

FeedServer::~FeedServer() {
  tcp_.close();
  for (auto& r : requests_) {
    r->socket->disconnect();
    r->socket->abort();
    delete r->socket;
  }
  for (auto& c : clients_) {
    c->socket->disconnect();
    c->socket->abort();
    delete c->socket;
  }
  counters_.clients = 0;
}

std::uint16_t FeedServer::listen(const QHostAddress& address, std::uint16_t port) {
  if (!tcp_.listen(address, port)) return 0;
  access_.port = tcp_.serverPort();
  return access_.port;
}

// --- HTTP: one request per connection, its head only ------------------------

void FeedServer::accept_connections() {
  while (tcp_.hasPendingConnections()) {
    QTcpSocket* s = tcp_.nextPendingConnection();
    if (!s) break;
    if (cooling(s->peerAddress().toString())) {
      counters_.turned_away += 1;
      s->abort();
      s->deleteLater();
      // A flood reconnecting at once waits in the kernel's queue for a
      // moment instead of costing an accept each (newcomers wait 20 ms).
      tcp_.pauseAccepting();
      QTimer::singleShot(20, this, [this] {
        tcp_.resumeAccepting();
        accept_connections();  // those already taken from the kernel
      });
      break;
    }
    // A full house makes room by closing the connection that has waited
    // longest for its head, once it has had a moment to send it; when every
    // one is that fresh, the newcomer is the one turned away.
    if (requests_.size() >= limits_.requests && !make_room_for_request()) {
      counters_.evicted += 1;
      s->abort();
      s->deleteLater();
      continue;
    }
    s->setParent(nullptr);
    // Qt stops reading from the network once this much waits unread: what a
    // client sends beyond a head stays in the kernel.
    s->setReadBufferSize(qint64(limits_.head_bytes));
    requests_.push_back(std::make_unique<Request>(Request{s, Clock::now(), {}, false}));
    QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] {
      if (Request* r = find_request(s); r && !r->answering) read_head(*r);
    });
    QObject::connect(s, &QTcpSocket::bytesWritten, this, [this, s] {
      if (Request* r = find_request(s)) feed_answer(*r);
    });
    // Queued: a socket is never deleted inside its own signal. The guarded
    // pointer turns null once the socket is gone, so a call still on its way
    // never matches a newer socket at the same address.
    QObject::connect(
        s, &QTcpSocket::disconnected, this,
        [this, p = QPointer<QTcpSocket>(s)] {
          if (p) drop_request(p);
        },
        Qt::QueuedConnection);
    if (s->bytesAvailable() > 0) read_head(*requests_.back());
  }
}

void FeedServer::read_head(Request& r) {
  const QByteArray data = r.socket->peek(qint64(limits_.head_bytes));
  const HttpHead head = parse_http_head(
      std::string_view(data.constData(), std::size_t(data.size())), limits_.head_bytes);
  switch (head.state) {
    case HttpHead::State::Incomplete:
      return;
    case HttpHead::State::TooLarge:
      cool_down(r.socket->peerAddress().toString());
      send(r, "431 Request Header Fields Too Large", {});
      return;
    case HttpHead::State::Malformed:
      cool_down(r.socket->peerAddress().toString());
      send(r, "400 Bad Request", {});
      return;
    case HttpHead::State::Complete:
      answer(r, head);
      return;
  }
}

void FeedServer::answer(Request& r, const HttpHead& head) {
  r.answering = true;
  if (head.has_body) {
    counters_.refused_bodies += 1;
    cool_down(r.socket->peerAddress().toString());  // no page of ours sends one
    send(r, "413 Content Too Large", {});
    return;
  }
  const QUrl url(QString::fromUtf8(head.target.data(), qsizetype(head.target.size())));
  const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
  const QByteArray token =
      QUrlQuery(url).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toUtf8();
  const std::string map_id =
      QUrlQuery(url).queryItemValue(QStringLiteral("id"), QUrl::FullyDecoded).toStdString();
  FeedRequest request = feed_request_of(head);
  request.path = std::string_view(path.constData(), std::size_t(path.size()));
  request.token = std::string_view(token.constData(), std::size_t(token.size()));
  const FeedDecision d = judge_feed_request(access_, request);
  if (d.verdict != FeedVerdict::Serve) {
    send(r, status_line(d.verdict), {});
  } else if (d.route == FeedRoute::Feed) {
    upgrade(r);
  } else if (d.route == FeedRoute::Page) {
    send(r,
         "200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
         "Referrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\n"
         "Content-Security-Policy: default-src 'none'; img-src 'self'; connect-src 'self'; "
         "script-src 'unsafe-inline'; style-src 'unsafe-inline'; frame-ancestors 'none'",
         page_);
  } else if (d.route == FeedRoute::Markers) {
    send(r,
         "200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
         "X-Content-Type-Options: nosniff",
         markers_);
  } else if (const QByteArray* jpeg = map_jpeg(map_id)) {
    send(r,
         "200 OK\r\nContent-Type: image/jpeg\r\nCache-Control: private, max-age=3600\r\n"
         "X-Content-Type-Options: nosniff",
         *jpeg);
  } else {
    send(r, "404 Not Found", {});
  }
}

// The answer, then the connection closes: pipelined requests behind it are
// never read, so they cost nothing.
void FeedServer::send(Request& r, QByteArray status_and_fields, const QByteArray& body) {
  r.answering = true;
  r.since = Clock::now();
  QByteArray head = "HTTP/1.1 " + status_and_fields +
                    "\r\nContent-Length: " + QByteArray::number(body.size()) +
                    "\r\nConnection: close\r\n\r\n";
  r.socket->write(head);
  r.answer = body;  // shared, not copied: the socket gets it a slice at a time
  feed_answer(r);
}

void FeedServer::feed_answer(Request& r) {
  if (!r.answering) return;
  r.since = Clock::now();
  while (!r.answer.isEmpty() && r.socket->bytesToWrite() < limits_.send_slice) {
    const qint64 n = std::min<qint64>(limits_.send_slice, r.answer.size());
    r.socket->write(r.answer.constData(), n);
    r.answer = r.answer.mid(n);
  }
  if (r.answer.isEmpty() && r.socket->state() == QAbstractSocket::ConnectedState)
    r.socket->disconnectFromHost();  // once what is written has gone
}

void FeedServer::upgrade(Request& r) {
  QTcpSocket* s = r.socket;
  s->disconnect(this);
  requests_.erase(request_position(s));  // `r` is gone from here on
  if (clients_.size() >= max_clients_) make_room_for_client();
  guard(s);
  websockets_.handleConnection(s);  // reads the head we only peeked at
}

// A client may ping as often as it likes, but it must take the answers and
// must not flood: Qt answers every ping on its own, so a client that sends
// pings and reads nothing would otherwise grow our write buffer without end.
void FeedServer::guard(QTcpSocket* s) {
  struct Meter {
    Clock::time_point window = Clock::now();
    qint64 bytes = 0;
  };
  auto meter = std::make_shared<Meter>();
  QObject::connect(s, &QTcpSocket::readyRead, this, [this, s, meter] {
    const auto now = Clock::now();
    if (now - meter->window > std::chrono::seconds(1)) *meter = Meter{now, 0};
    meter->bytes += s->bytesAvailable();
    const bool flooding = meter->bytes > limits_.incoming_per_second;
    const bool not_reading = s->bytesToWrite() > limits_.socket_budget + limits_.reply_allowance;
    if ((flooding || not_reading) && s->state() != QAbstractSocket::UnconnectedState) {
      counters_.closed_abusive += 1;
      cool_down(s->peerAddress().toString());
      s->abort();
    }
  });
}

// An address whose client was closed for abuse (a flood, unread answers, a
// body, a head too large or unreadable: nothing our page or a WebSocket
// library sends) is turned away for a while (1 s, doubling with each repeat,
// at most 32 s): a flood that reconnects at once would otherwise keep the
// feed's thread busy with handshakes.
void FeedServer::cool_down(const QString& address) {
  const auto now = Clock::now();
  if (cooling_.size() >= kMaxCooling && !cooling_.count(address)) cooling_.clear();
  CoolDown& c = cooling_[address];
  if (now - c.until > std::chrono::seconds(60)) c.strikes = 0;  // an old offence
  c.strikes = std::min(c.strikes + 1, 6);
  c.until = now + limits_.abuse_cool_down * (1 << (c.strikes - 1));
}

bool FeedServer::cooling(const QString& address) const {
  const auto it = cooling_.find(address);
  return it != cooling_.end() && Clock::now() < it->second.until;
}

void FeedServer::drop_request(QTcpSocket* socket) {
  const auto it = request_position(socket);
  if (it == requests_.end()) return;
  socket->disconnect(this);
  socket->deleteLater();
  requests_.erase(it);
}

std::vector<std::unique_ptr<FeedServer::Request>>::iterator FeedServer::request_position(
    QTcpSocket* socket) {
  return std::find_if(requests_.begin(), requests_.end(),
                      [socket](const auto& r) { return r->socket == socket; });
}

FeedServer::Request* FeedServer::find_request(QTcpSocket* socket) {
  const auto it = request_position(socket);
  return it == requests_.end() ? nullptr : it->get();
}

// The connection that has gone longest without progress makes way, once it
// has had a moment to send its head (a crowd arriving at once all gets in).
bool FeedServer::make_room_for_request() {
  if (requests_.empty()) return false;
  const auto oldest =
      std::min_element(requests_.begin(), requests_.end(),
                       [](const auto& a, const auto& b) { return a->since < b->since; });
  if (Clock::now() - (*oldest)->since < kGrace) return false;
  counters_.evicted += 1;
  QTcpSocket* s = (*oldest)->socket;
  s->abort();
  drop_request(s);
  return true;
}

// --- WebSocket clients ------------------------------------------------------

void FeedServer::accept_clients() {
  while (websockets_.hasPendingConnections()) {
    QWebSocket* ws = websockets_.nextPendingConnection();
    if (!ws) break;
    if (clients_.size() >= max_clients_) make_room_for_client();
    ws->setParent(nullptr);
    ws->setMaxAllowedIncomingFrameSize(kMaxIncoming);
    ws->setMaxAllowedIncomingMessageSize(kMaxIncoming);
    const auto now = Clock::now();
    clients_.push_back(std::make_unique<Client>(Client{ws, {}, now, now}));
    counters_.accepted += 1;
    counters_.clients = long(clients_.size());
    QObject::connect(
        ws, &QWebSocket::disconnected, this,
        [this, p = QPointer<QWebSocket>(ws)] {
          if (p) forget(p);
        },
        Qt::QueuedConnection);
    QObject::connect(ws, &QWebSocket::bytesWritten, this, [this, ws] {
      if (Client* c = find(ws)) {
        c->last_progress = Clock::now();
        flush(*c);
      }
    });
    const auto heard = [this, ws] {
      if (Client* c = find(ws)) c->last_heard = Clock::now();
    };
    QObject::connect(ws, &QWebSocket::pong, this, heard);
    QObject::connect(ws, &QWebSocket::textMessageReceived, this, heard);
    QObject::connect(ws, &QWebSocket::binaryMessageReceived, this, heard);
    if (latest_) enqueue(*clients_.back(), *latest_);
  }
  update_queued_bytes();
}

// A full house: the client that has been silent longest goes, so that a
// crowd of clients that read nothing never locks out one that does.
void FeedServer::make_room_for_client() {
  const auto quietest =
      std::min_element(clients_.begin(), clients_.end(),
                       [](const auto& a, const auto& b) { return a->last_heard < b->last_heard; });
  if (quietest == clients_.end()) return;
  counters_.evicted += 1;
  (*quietest)->socket->abort();  // disconnected() then forgets it
  QWebSocket* ws = (*quietest)->socket;
  forget(ws);
}

void FeedServer::broadcast(const QString& message) {
  latest_ = message;
  for (auto& c : clients_) {
    if (c->socket->state() == QAbstractSocket::ConnectedState) enqueue(*c, message);
  }
  update_queued_bytes();
}

void FeedServer::enqueue(Client& c, const QString& message) {
  if (c.queue.size() >= options_.queue_limit) {
    c.queue.erase(c.queue.begin());
    counters_.dropped += 1;
  }
  c.queue.push_back(message);
  flush(c);
}

void FeedServer::flush(Client& c) {
  std::size_t n = 0;
  while (n < c.queue.size() && c.socket->bytesToWrite() < limits_.socket_budget &&
         c.socket->state() == QAbstractSocket::ConnectedState) {
    c.socket->sendTextMessage(c.queue[n++]);
  }
  c.queue.erase(c.queue.begin(), c.queue.begin() + std::ptrdiff_t(n));
  counters_.sent += long(n);
}

std::vector<std::unique_ptr<FeedServer::Client>>::iterator FeedServer::position_of(
    QWebSocket* socket) {
  return std::find_if(clients_.begin(), clients_.end(),
                      [socket](const auto& c) { return c->socket == socket; });
}

FeedServer::Client* FeedServer::find(QWebSocket* socket) {
  const auto it = position_of(socket);
  return it == clients_.end() ? nullptr : it->get();
}

void FeedServer::forget(QWebSocket* socket) {
  const auto it = position_of(socket);
  if (it == clients_.end()) return;
  socket->disconnect(this);
  socket->deleteLater();
  clients_.erase(it);
  counters_.clients = long(clients_.size());
  update_queued_bytes();
}

// --- Time -------------------------------------------------------------------

// Closes heads and answers that stall and clients that stopped answering
// pings (a peer that reads nothing never sees the ping), and pings the rest.
void FeedServer::tick() {
  const auto now = Clock::now();
  std::vector<QTcpSocket*> stalled;
  for (const auto& r : requests_) {
    const auto allowed = r->answering ? limits_.answer_stall : limits_.head_time;
    if (now - r->since > allowed) stalled.push_back(r->socket);
  }
  for (QTcpSocket* s : stalled) {
    counters_.closed_idle += 1;
    s->abort();
    drop_request(s);
  }
  std::vector<QWebSocket*> silent;
  for (const auto& c : clients_) {
    const bool backed_up = !c->queue.empty() && now - c->last_progress > options_.stuck_after;
    if (backed_up || now - c->last_heard > options_.stuck_after)
      silent.push_back(c->socket);
    else if (c->socket->state() == QAbstractSocket::ConnectedState)
      c->socket->ping();
  }
  for (QWebSocket* ws : silent) {
    counters_.closed_stuck += 1;
    ws->abort();
    forget(ws);
  }
  if (!silent.empty()) update_queued_bytes();
  if (tcp_.isListening()) tcp_.resumeAccepting();  // after running out of sockets
}

const QByteArray* FeedServer::map_jpeg(const std::string& id) {
  const auto map =
      std::find_if(options_.maps.begin(), options_.maps.end(),
                   [&](const FeedOptions::Map& m) { return id.empty() || m.id == id; });
  if (map == options_.maps.end()) return nullptr;
  QByteArray& jpeg = map_jpegs_[map->id];
  if (!jpeg.isEmpty() || map->display.empty()) return &jpeg;
  cv::Mat img = map->display;
  const int side = std::max(img.cols, img.rows);
  if (side > kMapSide) {
    const double f = double(kMapSide) / side;
    cv::resize(img, img, cv::Size(), f, f, cv::INTER_AREA);
  }
  std::vector<uchar> buf;
  cv::imencode(".jpg", img, buf, {cv::IMWRITE_JPEG_QUALITY, 85});
  jpeg = QByteArray(reinterpret_cast<const char*>(buf.data()), qsizetype(buf.size()));
  return &jpeg;
}

void FeedServer::update_queued_bytes() {
  long bytes = 0;
  for (const auto& c : clients_) {
    bytes += long(c->socket->bytesToWrite());
    for (const auto& m : c->queue) bytes += long(m.size()) * long(sizeof(QChar));
  }
  counters_.queued_bytes = bytes;
}

}  // namespace mmt
