#include "feed/feed_server.h"

#include <algorithm>

#include <QFile>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QWebSocket>
#include <QtHttpServer/QHttpServerRequest>
#include <QtHttpServer/QHttpServerResponder>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace mmt {

namespace {

// A socket holding this much unsent is not handed more: the rest waits in
// the client's own queue, where the oldest messages can still be dropped.
constexpr qint64 kSocketBudget = 16 * 1024;
// Browsers show the map well at this size; bigger maps are scaled down.
constexpr int kMapSide = 4096;
constexpr qint64 kMaxIncoming = 4096;  // clients have nothing to say

using Status = QHttpServerResponder::StatusCode;

QByteArray read_page() {
  QFile f(QStringLiteral(":/feed/feed_page.html"));
  if (!f.open(QIODevice::ReadOnly)) throw FeedError("the feed page is missing from the program");
  return f.readAll();
}

QByteArray method_name(QHttpServerRequest::Method m) {
  switch (m) {
    case QHttpServerRequest::Method::Get:
      return "GET";
    case QHttpServerRequest::Method::Head:
      return "HEAD";
    case QHttpServerRequest::Method::Post:
      return "POST";
    default:
      return "OTHER";
  }
}

Status status_of(FeedVerdict v) {
  switch (v) {
    case FeedVerdict::Forbidden:
      return Status::Forbidden;
    case FeedVerdict::MethodNotAllowed:
      return Status::MethodNotAllowed;
    case FeedVerdict::UpgradeRequired:
      return Status::UpgradeRequired;
    default:
      return Status::NotFound;
  }
}

}  // namespace

FeedServer::FeedServer(const FeedOptions& options, FeedAccess access, FeedCounters& counters)
    : options_(options), access_(std::move(access)), counters_(counters), page_(read_page()) {
  QObject::connect(this, &QAbstractHttpServer::newWebSocketConnection, this,
                   [this] { accept_clients(); });
}

FeedServer::~FeedServer() {
  for (auto& c : clients_) {
    c->socket->disconnect();
    c->socket->abort();
    delete c->socket;
  }
  counters_.clients = 0;
}

FeedDecision FeedServer::judge(const QHttpServerRequest& request) const {
  const QByteArray method = method_name(request.method());
  const QByteArray path = request.url().path(QUrl::FullyEncoded).toUtf8();
  const QByteArray host = request.value("host");
  const QByteArray origin = request.value("origin");
  const QByteArray token =
      request.query().queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toUtf8();
  const bool upgrade = request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
  return judge_feed_request(access_, {method.toStdString(), path.toStdString(), host.toStdString(),
                                      origin.toStdString(), token.toStdString(), upgrade});
}

bool FeedServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  const FeedDecision d = judge(request);
  // true on a handshake lets Qt upgrade the connection; false sends it to
  // missingHandler, which refuses it.
  if (d.verdict != FeedVerdict::Serve) return false;
  if (d.route == FeedRoute::Feed) return true;
  auto responder = makeResponder(request, socket);
  if (d.route == FeedRoute::Page) {
    responder.write(page_, {{"Content-Type", "text/html; charset=utf-8"},
                            {"Cache-Control", "no-store"},
                            {"Referrer-Policy", "no-referrer"},
                            {"X-Content-Type-Options", "nosniff"},
                            {"Content-Security-Policy",
                             "default-src 'none'; img-src 'self'; connect-src 'self'; "
                             "script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                             "frame-ancestors 'none'"}});
  } else {
    responder.write(map_jpeg(), {{"Content-Type", "image/jpeg"},
                                 {"Cache-Control", "private, max-age=3600"},
                                 {"X-Content-Type-Options", "nosniff"}});
  }
  return true;
}

void FeedServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
  makeResponder(request, socket).write(status_of(judge(request).verdict));
}

const QByteArray& FeedServer::map_jpeg() {
  if (!map_jpeg_.isEmpty() || options_.display_map.empty()) return map_jpeg_;
  cv::Mat img = options_.display_map;
  const int side = std::max(img.cols, img.rows);
  if (side > kMapSide) {
    const double f = double(kMapSide) / side;
    cv::resize(img, img, cv::Size(), f, f, cv::INTER_AREA);
  }
  std::vector<uchar> buf;
  cv::imencode(".jpg", img, buf, {cv::IMWRITE_JPEG_QUALITY, 85});
  map_jpeg_ = QByteArray(reinterpret_cast<const char*>(buf.data()), qsizetype(buf.size()));
  return map_jpeg_;
}

void FeedServer::accept_clients() {
  while (hasPendingWebSocketConnections()) {
    QWebSocket* ws = nextPendingWebSocketConnection().release();
    if (!ws) break;
    if (clients_.size() >= options_.max_clients) {
      ws->abort();
      ws->deleteLater();
      continue;
    }
    ws->setMaxAllowedIncomingFrameSize(kMaxIncoming);
    ws->setMaxAllowedIncomingMessageSize(kMaxIncoming);
    clients_.push_back(std::make_unique<Client>(Client{ws, {}, Clock::now()}));
    counters_.accepted += 1;
    counters_.clients = long(clients_.size());
    // Queued: a socket is never deleted inside its own signal.
    QObject::connect(
        ws, &QWebSocket::disconnected, this, [this, ws] { forget(ws); }, Qt::QueuedConnection);
    QObject::connect(ws, &QWebSocket::bytesWritten, this, [this, ws] {
      if (Client* c = find(ws)) {
        c->last_progress = Clock::now();
        flush(*c);
      }
    });
    if (latest_) enqueue(*clients_.back(), *latest_);
  }
  update_queued_bytes();
}

void FeedServer::broadcast(const QString& message) {
  latest_ = message;
  const auto now = Clock::now();
  for (auto& c : clients_) {
    if (stuck(*c, now)) {
      if (c->socket->state() != QAbstractSocket::UnconnectedState) {
        counters_.closed_stuck += 1;
        c->socket->abort();  // disconnected() then forgets it
      }
      continue;
    }
    enqueue(*c, message);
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
  while (n < c.queue.size() && c.socket->bytesToWrite() < kSocketBudget &&
         c.socket->state() == QAbstractSocket::ConnectedState) {
    c.socket->sendTextMessage(c.queue[n++]);
  }
  c.queue.erase(c.queue.begin(), c.queue.begin() + std::ptrdiff_t(n));
  counters_.sent += long(n);
}

bool FeedServer::stuck(const Client& c, Clock::time_point now) const {
  // Backed up and nothing written for a while: the peer reads nothing.
  return !c.queue.empty() && now - c.last_progress > options_.stuck_after;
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

void FeedServer::update_queued_bytes() {
  long bytes = 0;
  for (const auto& c : clients_) {
    bytes += long(c->socket->bytesToWrite());
    for (const auto& m : c->queue) bytes += long(m.size()) * long(sizeof(QChar));
  }
  counters_.queued_bytes = bytes;
}

}  // namespace mmt
