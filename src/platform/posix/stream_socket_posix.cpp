#include "platform/stream_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace zel::platform {
namespace {

using Clock = StreamSocket::Clock;

// Milliseconds left until `deadline` for poll(), rounded up so that a wait
// never ends just before its deadline; 0 once it has passed.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Sets the receive or send timeout `option` to `ms` unless `*inForce`
// says it is set already.
bool SetLimit(int fd, int option, int ms, int* inForce) {
  if (*inForce == ms) return true;
  const timeval value{ms / 1000, (ms % 1000) * 1000};
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return false;
  *inForce = ms;
  return true;
}

// Waits until `fd` is ready for `events` or `deadline` passes. 1 ready,
// 0 timed out, -1 failed.
int WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, MillisecondsLeft(deadline));
    if (n > 0) return 1;
    if (n == 0) {
      if (Clock::now() >= deadline) return 0;
      continue;  // poll rounds its timeout; the deadline is what counts
    }
    if (errno != EINTR) return -1;
  }
}

// A non-blocking connect to one address, bounded by `deadline`.
bool ConnectOne(int fd, const addrinfo& address, Clock::time_point deadline) {
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;
  if (WaitFor(fd, POLLOUT, deadline) != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

StreamSocket::~StreamSocket() { Close(); }

void StreamSocket::Close() {
  if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
  receiveLimitMs_ = sendLimitMs_ = -1;
}

StreamSocket::ConnectResult StreamSocket::Connect(const std::string& host, unsigned port,
                                                  std::chrono::milliseconds limit) {
  Close();
  const auto deadline = Clock::now() + limit;
  if (port > 65535) return ConnectResult::Refused;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses) != 0)
    return ConnectResult::Refused;
  bool anySocket = false;
  for (const addrinfo* a = addresses; a != nullptr && handle_ == kNoHandle; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    anySocket = true;
    // The header, the body and the terminator go out as separate sends;
    // with Nagle's algorithm each small last piece would wait for the
    // server's delayed acknowledgement.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Non-blocking while it connects, so that poll bounds the connect;
    // then blocking, each call bounded by the socket's own timeouts: a
    // reply then costs one recv, not a recv failing with EAGAIN, a poll
    // and the recv again whenever it is not there yet.
    int blocking = 0;
    if (ConnectOne(fd, *a, deadline) && ::ioctl(fd, FIONBIO, &blocking) == 0) {
      handle_ = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(addresses);
  if (handle_ != kNoHandle) return ConnectResult::Connected;
  return anySocket ? ConnectResult::Refused : ConnectResult::NoSocket;
}

StreamSocket::IoResult StreamSocket::Send(const char* data, std::size_t size,
                                          std::chrono::milliseconds limit) {
  if (handle_ == kNoHandle) return IoResult::Failed;
  const int fd = static_cast<int>(handle_);
  const auto deadline = Clock::now() + limit;
  while (size > 0) {
    const int left = MillisecondsLeft(deadline);
    if (left == 0) return IoResult::TimedOut;
    if (!SetLimit(fd, SO_SNDTIMEO, left, &sendLimitMs_)) return IoResult::Failed;
    // MSG_NOSIGNAL: a peer that has gone away must not raise SIGPIPE in
    // the host, and the host's signal settings are not ours to change.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return IoResult::TimedOut;
    return (errno == EPIPE || errno == ECONNRESET) ? IoResult::Closed : IoResult::Failed;
  }
  return IoResult::Ok;
}

StreamSocket::IoResult StreamSocket::Receive(char* buffer, std::size_t capacity, std::size_t* received,
                                             Clock::time_point deadline) {
  *received = 0;
  if (handle_ == kNoHandle) return IoResult::Failed;
  const int fd = static_cast<int>(handle_);
  for (;;) {
    const int left = MillisecondsLeft(deadline);
    if (left == 0) {
      // Past the deadline what has arrived still counts (a timeout of 0
      // would be none).
      if (WaitFor(fd, POLLIN, deadline) != 1) return IoResult::TimedOut;
    } else if (!SetLimit(fd, SO_RCVTIMEO, left, &receiveLimitMs_)) {
      return IoResult::Failed;
    }
    const ssize_t n = ::recv(fd, buffer, capacity, 0);
    if (n > 0) {
      *received = static_cast<std::size_t>(n);
      return IoResult::Ok;
    }
    if (n == 0) return IoResult::Closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::TimedOut;
    return errno == ECONNRESET ? IoResult::Closed : IoResult::Failed;
  }
}

}  // namespace zel::platform
