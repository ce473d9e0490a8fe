#pragma once

// The live position feed for other programs: a WebSocket at /feed that sends
// every result hand-off as one JSON text (see feed_message.h), a page at / that
// follows it on the display map, and the maps themselves at /map.jpg (the
// first) and /map.jpg?id=ID.
//
// The server runs on its own thread, so neither a busy client nor a hundred of
// them slow the tracker: publish() only formats the message and posts it. Each
// client has a bounded queue; when it falls behind, its oldest messages are
// dropped, and a client that takes nothing for `stuck_after` is closed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/settings/config.h"
#include "core/types.h"

class QObject;
class QThread;

namespace mmt {

class FeedServer;

struct FeedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Limits of what one client may cost.
struct FeedLimits {
  std::size_t head_bytes = 8 * 1024;          // a request head, and the read buffer of every socket
  std::size_t requests = 256;                 // HTTP connections at once (reading or answering)
  std::chrono::milliseconds head_time{5000};  // to send a whole head
  std::chrono::milliseconds answer_stall{10000};  // an answer not taken for this long is dropped
  std::int64_t send_slice = 64 * 1024;     // an answer is handed to the socket this much at a time
  std::int64_t socket_budget = 16 * 1024;  // feed messages waiting in one client's socket
  std::int64_t reply_allowance = 16 * 1024;      // above the budget: replies to the client's pings
  std::int64_t incoming_per_second = 64 * 1024;  // a client has almost nothing to say
  std::chrono::milliseconds abuse_cool_down{1000};  // an abuser's address turned away, doubling
};

struct FeedOptions {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  struct Map {
    std::string id;
    cv::Mat display;  // BGR; its size is the coordinate frame of the positions on it
  };
  std::vector<Map> maps;                         // the first is /map.jpg
  std::string markers_json = "[]";               // the player's markers, served as /markers.json
  std::size_t queue_limit = 64;                  // messages waiting per client
  std::chrono::milliseconds stuck_after{10000};  // a client silent this long is closed
  std::size_t max_clients = 1024;  // WebSocket clients; fewer when the process may open fewer files
  FeedLimits limits;
};

// What the server has done so far (read from any thread).
struct FeedCounters {
  std::atomic<long> clients{0};         // connected now
  std::atomic<long> accepted{0};        // handshakes accepted
  std::atomic<long> sent{0};            // messages handed to sockets
  std::atomic<long> dropped{0};         // messages dropped from full queues
  std::atomic<long> closed_stuck{0};    // WebSocket clients that took or answered nothing
  std::atomic<long> closed_abusive{0};  // clients that flooded or left our answers unread
  std::atomic<long> closed_idle{0};     // HTTP connections that stalled on a head or an answer
  std::atomic<long> evicted{0};         // closed to make room for a newcomer
  std::atomic<long> refused_bodies{0};  // requests that announced a body
  std::atomic<long> turned_away{0};     // connections from an address cooling down after abuse
  std::atomic<long> queued_bytes{0};    // waiting in our queues and socket buffers, all clients
};

// SIFT_FEED_PORT and SIFT_FEED_BIND; nullopt when the feed is off.
std::optional<FeedOptions> feed_options_from(const Settings& settings,
                                             std::vector<FeedOptions::Map> maps);

class LiveFeed {
 public:
  // Listens at once; throws FeedError when the address cannot be used.
  explicit LiveFeed(FeedOptions options);
  ~LiveFeed();
  LiveFeed(const LiveFeed&) = delete;
  LiveFeed& operator=(const LiveFeed&) = delete;

  // Any thread.
  void publish(const TrackResult& r, std::int64_t unix_ms);

  std::uint16_t port() const { return port_; }
  // Empty on a loopback bind, where none is needed.
  const std::string& token() const { return token_; }
  // The page's address, with the token when one is needed.
  std::string page_url() const;
  const FeedCounters& counters() const { return *counters_; }

 private:
  std::string bind_;
  std::string token_;
  std::uint16_t port_ = 0;
  struct MapSize {
    std::string id;
    int width, height;
  };
  std::vector<MapSize> map_sizes_;
  std::unique_ptr<FeedCounters> counters_;
  std::unique_ptr<QThread> thread_;
  std::unique_ptr<QObject> on_thread_;  // context of calls into the server's thread
  FeedServer* server_ = nullptr;        // lives and dies on thread_
};

}  // namespace mmt
