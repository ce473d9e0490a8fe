/*
 * Runs the feed server on a thread of its own and passes results to it from outside. Construction
 * waits until the server listens there, or throws after stopping the thread. Publishing formats
 * the message on the caller's thread and only queues the broadcast, so it does not wait for
 * clients. The server is created, used and deleted through calls run on the feed's thread, since
 * its sockets and timer belong to that thread.
 */
#include "feed/live_feed.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QNetworkInterface>
#include <QObject>
#include <QRandomGenerator>
#include <QThread>

#include "feed/feed_access.h"
#include "feed/feed_message.h"
#include "feed/feed_server.h"

namespace mmt {

namespace {

// 128 bits from the system's random source, as hex.
std::string make_token() {
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  std::string out;
  static const char* hex = "0123456789abcdef";
  // The highest four bits come first and zeros are kept, so each word gives eight digits and the
  // token always has 32.
  for (quint32 w : words)
    for (int shift = 28; shift >= 0; shift -= 4) out += hex[(w >> shift) & 0xf];
  return out;
}

QHostAddress parse_bind(const std::string& bind) {
  if (bind == "localhost") return QHostAddress(QHostAddress::LocalHost);
  QHostAddress a;
  if (!a.setAddress(QString::fromStdString(bind)))
    throw FeedError("SIFT_FEED_BIND 不是 IP 地址: " + bind);
  return a;
}

}  // namespace

std::optional<FeedOptions> feed_options_from(const Settings& settings,
                                             std::vector<FeedOptions::Map> maps) {
  const std::int64_t port = settings.int_or_zero("SIFT_FEED_PORT");
  // Zero or a negative port means no feed, which is not an error; only a port above 65535 throws.
  if (port <= 0) return std::nullopt;
  if (port > 65535) throw FeedError("SIFT_FEED_PORT 超出范围: " + std::to_string(port));
  FeedOptions o;
  o.port = static_cast<std::uint16_t>(port);
  const std::string bind = settings.text_or_empty("SIFT_FEED_BIND");
  o.bind = is_blank_text(bind) ? "127.0.0.1" : bind;
  o.maps = std::move(maps);
  return o;
}

LiveFeed::LiveFeed(FeedOptions options)
    : bind_(options.bind),
      counters_(std::make_unique<FeedCounters>()),
      thread_(std::make_unique<QThread>()),
      on_thread_(std::make_unique<QObject>()) {
  for (const auto& m : options.maps) map_sizes_.push_back({m.id, m.display.cols, m.display.rows});
  // A bad address throws here, before the thread starts, so there is nothing to stop.
  const QHostAddress address = parse_bind(options.bind);
  FeedAccess access;
  access.loopback = address.isLoopback();
  // A loopback feed gets no token, and its page URL then carries none.
  if (!access.loopback) token_ = make_token();
  access.token = token_;

  thread_->setObjectName(QStringLiteral("live feed"));
  // Calls invoked on this object run on the thread it lives in, so it must move before the first
  // one.
  on_thread_->moveToThread(thread_.get());
  thread_->start();
  std::string error;
  // Blocking keeps the locals captured by reference alive and makes server_ and port_ readable
  // right after. Called from the feed's own thread, it would deadlock.
  QMetaObject::invokeMethod(
      on_thread_.get(),
      [&] {
        // Exceptions must not pass through Qt's event loop, so the text is carried back and thrown
        // on the calling thread.
        try {
          server_ = new FeedServer(options, access, *counters_);
          port_ = server_->listen(address, options.port);
          if (port_ == 0) {
            error = "实时位置服务无法监听 " + options.bind + ":" + std::to_string(options.port);
            delete server_;
            server_ = nullptr;
          }
        } catch (const std::exception& e) {
          error = e.what();
        }
      },
      Qt::BlockingQueuedConnection);
  if (!server_) {
    // The destructor does not run when a constructor throws, and destroying a QThread that still
    // runs ends the program.
    thread_->quit();
    thread_->wait();
    throw FeedError(error);
  }
}

LiveFeed::~LiveFeed() {
  // Broadcasts queued earlier for the same object run before this deletion, so they still find the
  // server alive.
  QMetaObject::invokeMethod(
      on_thread_.get(), [this] { delete server_; }, Qt::BlockingQueuedConnection);
  thread_->quit();
  thread_->wait();
}

void LiveFeed::publish(const TrackResult& r, std::int64_t unix_ms) {
  // The size of the result's map, which the page fits its view to.
  MapSize size{r.map, 0, 0};
  // A result whose map id is unknown gets the first map's size; without maps it stays 0 by 0.
  if (!map_sizes_.empty()) size = map_sizes_.front();
  for (const MapSize& m : map_sizes_)
    if (m.id == r.map) size = m;
  const QString message = QString::fromStdString(feed_message(r, unix_ms, size.width, size.height));
  // The queued call holds its own copies of the pointer and the message, not references to this
  // call's locals.
  FeedServer* server = server_;
  QMetaObject::invokeMethod(
      on_thread_.get(), [server, message] { server->broadcast(message); }, Qt::QueuedConnection);
}

namespace {

// Where another device reaches a feed bound to every interface: this
// machine's first address on the network (the bind address otherwise).
std::string reachable_host(const std::string& bind) {
  const QHostAddress a(QString::fromStdString(bind));
  if (a == QHostAddress::AnyIPv4 || a == QHostAddress::AnyIPv6) {
    for (const QHostAddress& candidate : QNetworkInterface::allAddresses())
      if (candidate.protocol() == QAbstractSocket::IPv4Protocol && !candidate.isLoopback())
        return candidate.toString().toStdString();
  }
  return bind;
}

}  // namespace

std::string LiveFeed::page_url() const {
  const std::string reachable = reachable_host(bind_);
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" becomes
  // "[::1]".
  const std::string host =
      reachable.find(':') != std::string::npos ? "[" + reachable + "]" : reachable;
  std::string url = "http://" + host + ":" + std::to_string(port_) + "/";
  if (!token_.empty()) url += "?token=" + token_;
  return url;
}

}  // namespace mmt
