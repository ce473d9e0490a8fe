#pragma once

// The HTTP and WebSocket side of the live feed; lives on the feed's thread.
//
// Every resource a client can make the server hold is bounded: a request is
// read up to its head only (no route takes a body), one request per
// connection, a response written a slice at a time as the client takes it,
// heads and answers that stall are closed on time, WebSocket clients that stop
// answering pings are closed, and a full house makes room for a newcomer by
// closing the longest-silent connection instead of refusing it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTimer>
#include <QWebSocketServer>

#include "feed/feed_access.h"
#include "feed/live_feed.h"

class QHostAddress;
class QTcpSocket;
class QWebSocket;

namespace mmt {

struct HttpHead;

class FeedServer : public QObject {
 public:
  FeedServer(const FeedOptions& options, FeedAccess access, FeedCounters& counters);
  ~FeedServer() override;

  // The port listened on, 0 when the address cannot be used.
  std::uint16_t listen(const QHostAddress& address, std::uint16_t port);
  void broadcast(const QString& message);

 private:
  using Clock = std::chrono::steady_clock;
  struct Request {
    QTcpSocket* socket;       // owned; deleted later
    Clock::time_point since;  // connected, or last progress of the answer
    QByteArray answer;        // what is left to hand to the socket
    bool answering = false;   // the head has been read
  };
  struct Client {
    QWebSocket* socket;               // owned; deleted later, never inside its own signals
    std::vector<QString> queue;       // oldest first
    Clock::time_point last_progress;  // accepted, or its socket last wrote something
    Clock::time_point last_heard;     // accepted, or it last answered a ping or said anything
  };

  void accept_connections();
  void read_head(Request& r);
  void answer(Request& r, const HttpHead& head);
  void send(Request& r, QByteArray status_and_fields, const QByteArray& body);
  void feed_answer(Request& r);
  void upgrade(Request& r);
  void drop_request(QTcpSocket* socket);
  std::vector<std::unique_ptr<Request>>::iterator request_position(QTcpSocket* socket);
  Request* find_request(QTcpSocket* socket);
  bool make_room_for_request();

  void accept_clients();
  void make_room_for_client();
  void guard(QTcpSocket* socket);
  void enqueue(Client& c, const QString& message);
  void flush(Client& c);
  void forget(QWebSocket* socket);
  std::vector<std::unique_ptr<Client>>::iterator position_of(QWebSocket* socket);
  Client* find(QWebSocket* socket);

  void cool_down(const QString& address);
  bool cooling(const QString& address) const;
  void tick();
  // The map with this id (the first for an empty id), encoded on first
  // request; nullptr for an id of no map.
  const QByteArray* map_jpeg(const std::string& id);
  void update_queued_bytes();

  FeedOptions options_;
  FeedAccess access_;
  FeedCounters& counters_;
  const FeedLimits& limits_;
  std::size_t max_clients_;
  QByteArray page_;
  QByteArray markers_;
  std::map<std::string, QByteArray> map_jpegs_;  // by map id, encoded on first request
  std::optional<QString> latest_;
  QTcpServer tcp_;
  QWebSocketServer websockets_;
  QTimer ticker_;
  std::vector<std::unique_ptr<Request>> requests_;
  std::vector<std::unique_ptr<Client>> clients_;
  struct CoolDown {
    Clock::time_point until;
    int strikes = 0;
  };
  std::map<QString, CoolDown> cooling_;  // by peer address
};

}  // namespace mmt
