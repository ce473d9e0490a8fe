#pragma once

// The HTTP and WebSocket side of the live feed; lives on the feed's thread.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QtHttpServer/QAbstractHttpServer>

#include "feed/feed_access.h"
#include "feed/live_feed.h"

class QWebSocket;

namespace mmt {

class FeedServer : public QAbstractHttpServer {
 public:
  FeedServer(const FeedOptions& options, FeedAccess access, FeedCounters& counters);
  ~FeedServer() override;

  void set_port(std::uint16_t port) { access_.port = port; }
  void broadcast(const QString& message);

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Client {
    QWebSocket* socket;               // owned; deleted later, never inside its own signals
    std::vector<QString> queue;       // oldest first
    Clock::time_point last_progress;  // accepted, or its socket last wrote something
  };

  FeedDecision judge(const QHttpServerRequest& request) const;
  void accept_clients();
  void enqueue(Client& c, const QString& message);
  void flush(Client& c);
  bool stuck(const Client& c, Clock::time_point now) const;
  void forget(QWebSocket* socket);
  std::vector<std::unique_ptr<Client>>::iterator position_of(QWebSocket* socket);
  Client* find(QWebSocket* socket);
  const QByteArray& map_jpeg();
  void update_queued_bytes();

  FeedOptions options_;
  FeedAccess access_;
  FeedCounters& counters_;
  QByteArray page_;
  QByteArray map_jpeg_;  // encoded on first request
  std::optional<QString> latest_;
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace mmt
