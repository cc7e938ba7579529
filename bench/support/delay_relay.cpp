// SPDX-License-Identifier: MIT
// Each connection is one thread polling both of its sockets: what it reads
// goes into that direction's queue with the moment it is due, and every
// pass writes what has come due, in order, so no chunk overtakes another.
// A side that has ended is shut down towards the other once its queue is
// empty, as TCP passes a FIN on after the data before it.
#include "support/delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

namespace zel::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Chunk {
  Clock::time_point due;
  std::string bytes;
};

// One direction of a connection: read from `from`, written to `to`.
struct Direction {
  int from = -1, to = -1;
  std::deque<Chunk> queue;
  bool reading = true;    // `from` has not ended
  bool shutDown = false;  // `to` was told of the end
  bool broken = false;    // a write failed
};

bool SendAll(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes what has come due; tells `to` of the end once nothing is left.
void WriteDue(Direction& d, Clock::time_point now) {
  while (!d.broken && !d.queue.empty() && d.queue.front().due <= now) {
    d.broken = !SendAll(d.to, d.queue.front().bytes);
    d.queue.pop_front();
  }
  if (d.broken) d.queue.clear();
  if (!d.reading && d.queue.empty() && !d.shutDown) {
    ::shutdown(d.to, SHUT_WR);
    d.shutDown = true;
  }
}

void NoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

DelayRelay::DelayRelay(unsigned upstreamPort, std::chrono::milliseconds oneWay)
    : upstream_(upstreamPort), delay_(oneWay) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "bench: the delaying relay cannot listen\n");
    std::exit(2);
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

DelayRelay::~DelayRelay() {
  stopping_ = true;
  acceptor_.join();
  ::close(listener_);
  std::lock_guard lock(mutex_);
  for (std::thread& t : connections_) t.join();
}

void DelayRelay::Accept() {
  // Four hours at the most: no benchmark runs that long.
  for (int i = 0; i < 4 * 3600 * 10 && !stopping_; ++i) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, client] { Forward(client); });
  }
}

void DelayRelay::Forward(int client) {
  std::this_thread::sleep_for(3 * delay_);  // the handshake's three trips
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(upstream_));
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  NoDelay(client);
  NoDelay(server);
  Direction up, down;
  up.from = down.to = client;
  up.to = down.from = server;
  const auto end = Clock::now() + std::chrono::minutes(30);
  std::string buffer(65536, '\0');
  while (!stopping_ && Clock::now() < end) {
    const auto now = Clock::now();
    WriteDue(up, now);
    WriteDue(down, now);
    if ((!up.reading || up.broken) && (!down.reading || down.broken) && up.queue.empty() && down.queue.empty())
      break;
    // Sleep until the next chunk is due, a tenth of a second at most so
    // that the stop is seen.
    auto wake = now + std::chrono::milliseconds(100);
    for (const Direction* d : {&up, &down})
      if (!d->queue.empty()) wake = std::min(wake, d->queue.front().due);
    // ppoll: poll's whole milliseconds would add up to one to every trip.
    const auto wait = std::max<long long>(std::chrono::nanoseconds(wake - now).count(), 0);
    const timespec timeout{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
    pollfd fds[2];
    Direction* of[2];
    nfds_t count = 0;
    for (Direction* d : {&up, &down})
      if (d->reading && !d->broken) {
        fds[count] = {d->from, POLLIN, 0};
        of[count++] = d;
      }
    if (::ppoll(fds, count, &timeout, nullptr) <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
      if (n > 0)
        of[i]->queue.push_back({Clock::now() + delay_, buffer.substr(0, static_cast<std::size_t>(n))});
      else
        of[i]->reading = false;
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace zel::bench
