// Load for the live feed of a running tracker: N WebSocket clients that read
// everything plus one that connects and never reads, for a given time.
//   feed_load PORT CLIENTS SECONDS
// Prints the messages each reading client received per second (least,
// median, most) and whether the server closed the stuck one.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QTimer>
#include <QWebSocket>

namespace {

int stuck_client(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 2048;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  const std::string h =
      "GET /feed HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  (void)::send(fd, h.data(), h.size(), 0);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: feed_load PORT CLIENTS SECONDS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int n = std::atoi(argv[2]);
  const int secs = std::atoi(argv[3]);
  std::vector<std::unique_ptr<QWebSocket>> clients;
  std::vector<long> counts(std::size_t(n), 0);
  const QUrl url(QString("ws://127.0.0.1:%1/feed").arg(port));
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<QWebSocket>());
    QObject::connect(clients.back().get(), &QWebSocket::textMessageReceived,
                     [&counts, i](const QString&) { ++counts[std::size_t(i)]; });
    clients.back()->open(url);
  }
  const int stuck = stuck_client(port);
  QTimer::singleShot(secs * 1000, &app, [&] {
    std::vector<long> c = counts;
    std::sort(c.begin(), c.end());
    char probe;
    const bool closed = stuck >= 0 && ::recv(stuck, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    std::printf(
        "feed_load: %d clients, messages per second per client: least %.1f, median %.1f, "
        "most %.1f; stuck client %s\n",
        n, c.empty() ? 0.0 : c.front() / double(secs),
        c.empty() ? 0.0 : c[c.size() / 2] / double(secs), c.empty() ? 0.0 : c.back() / double(secs),
        closed ? "closed" : "still connected");
    app.quit();
  });
  const int status = app.exec();
  if (stuck >= 0) ::close(stuck);
  return status;
}
