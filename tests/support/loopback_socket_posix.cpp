// SPDX-License-Identifier: MIT

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/loopback_socket.h"

namespace zel::test::loopback {

Socket Bind(unsigned* port, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  // Set before listening, because accepted sockets take their buffer size from the listener.
  if (receiveBuffer != 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so the system picks a free one and getsockname reads it back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

bool Listen(Socket s, int backlog) { return ::listen(static_cast<int>(s), backlog) == 0; }

Socket Accept(Socket listener) {
  const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return kNoSocket;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

int WaitReadable(std::initializer_list<Socket> sockets, Clock::time_point deadline) {
  std::vector<pollfd> polled;
  for (Socket s : sockets) polled.push_back({static_cast<int>(s), POLLIN, 0});
  for (;;) {  // one look at least, also when the deadline has passed
    // Rounded up, so 0.3 ms left waits 1 ms instead of spinning with a timeout of 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int n = ::poll(polled.data(), polled.size(), left > 0 ? static_cast<int>(left) : 0);
    if (n < 0 && errno != EINTR) return -1;
    // A hang-up or error counts as readable too, and the next Receive reports it. When several
    // sockets are ready, the first in the list wins.
    for (std::size_t i = 0; n > 0 && i < polled.size(); ++i)
      if (polled[i].revents != 0) return static_cast<int>(i);
    if (Clock::now() >= deadline) return -1;
  }
}

long Receive(Socket s, char* buffer, std::size_t capacity) {
  return ::recv(static_cast<int>(s), buffer, capacity, 0);
}

long Send(Socket s, const char* data, std::size_t size) {
  return ::send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
}

void Close(Socket s) {
  if (s != kNoSocket) ::close(static_cast<int>(s));
}

void Reset(Socket s) {
  // Lingering on with a time of 0 makes close drop unsent data and send a reset.
  const linger abort{1, 0};
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Close(s);
}

bool Pair(Socket both[2]) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  both[0] = fds[0];
  both[1] = fds[1];
  return true;
}

bool BrokenPipeSignalAtDefault() {
  struct sigaction current {};
  return ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL;
}

}  // namespace zel::test::loopback
