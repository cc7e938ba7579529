// SPDX-License-Identifier: MIT

#include "platform/stream_socket.h"
#include "platform/stream_socket_system.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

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

// Waits until `fd` is ready for `events` or `deadline` (or the cut-off)
// passes. 1 ready, 0 timed out, -1 failed. `revents`, when given, gets
// what poll reported once ready.
int WaitFor(int fd, short events, Clock::time_point deadline, const CutOff* cutOff,
            short* revents = nullptr) {
  for (;;) {
    if (cutOff != nullptr && cutOff->Passed()) return 0;
    pollfd p{fd, events, 0};
    const auto wake = cutOff != nullptr ? cutOff->WakeFor(deadline) : deadline;
    const int n = ::poll(&p, 1, MillisecondsLeft(wake));
    if (n > 0) {
      if (revents != nullptr) *revents = p.revents;
      return 1;
    }
    if (n == 0) {
      if (Clock::now() >= deadline) return 0;
      continue;  // poll rounds its timeout; the deadline is what counts
    }
    if (errno != EINTR) return -1;
  }
}

// The system's words for an error number (strerror_r: strerror is not
// safe on the worker thread while a host thread may call it too).
std::string ErrorText(int error) {
  char buffer[128] = {};
  // GNU's strerror_r answers the text, which may not be in `buffer`.
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

namespace socket_system {

bool Ready() { return true; }

Handle OpenSocket(const addrinfo& a, bool* made) {
  const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
  *made = fd >= 0;
  if (fd < 0) return kNoHandle;
  // Nagle's algorithm is turned off by the send that would meet it
  // (StreamSocket::Send), not here: most connections never need the call.
  return fd;
}

// A non-blocking connect to one address, bounded by `deadline`.
bool ConnectOne(Handle socket, const addrinfo& address, Clock::time_point deadline,
                const CutOff* cutOff, std::string* why) {
  const int fd = static_cast<int>(socket);
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) {
    *why = ErrorText(errno);
    return false;
  }
  short revents = 0;
  const int ready = WaitFor(fd, POLLOUT, deadline, cutOff, &revents);
  if (ready != 1) {
    *why = ready < 0 ? ErrorText(errno) : cutOff != nullptr && cutOff->Passed() ? "cut off" : "timed out";
    return false;
  }
  // A connect that failed is ready with POLLERR (and POLLHUP); one that
  // went through is plainly writable and needs no further call per mail.
  if ((revents & (POLLERR | POLLHUP)) == 0) return true;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) *why = ErrorText(error);
  return error == 0;
}

std::string ResolveErrorText(int error) {
  return error == EAI_SYSTEM ? ErrorText(errno) : ::gai_strerror(error);
}

void CloseSocket(Handle socket) { ::close(static_cast<int>(socket)); }

}  // namespace socket_system

StreamSocket::IoResult StreamSocket::Send(const char* data, std::size_t size,
                                          std::chrono::milliseconds limit) {
  if (handle_ == kNoHandle) return IoResult::Failed;
  const int fd = static_cast<int>(handle_);
  const auto deadline = Clock::now() + limit;
  while (size > 0) {
    // Nagle's algorithm holds a small piece while data sent before it is
    // unacknowledged. Data the peer sent after reading ours acknowledges
    // it, and every send of the dialogue but the pieces of one text (the
    // header, the body's chunks, the terminator; a write taken in parts)
    // follows the reply to what went before; so only a send after a send
    // can be held, and it turns the algorithm off, once a connection
    // (which also sends at once what it held).
    if (sentSinceReceive_ && !noDelay_) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      noDelay_ = true;
    }
    // MSG_NOSIGNAL: a peer that has gone away must not raise SIGPIPE in
    // the host, and the host's signal settings are not ours to change.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      sentSinceReceive_ = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int ready = WaitFor(fd, POLLOUT, deadline, cutOff_);
      if (ready == 0) return IoResult::TimedOut;
      if (ready < 0) return IoResult::Failed;
      continue;
    }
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
    const ssize_t n = ::recv(fd, buffer, capacity, 0);
    // recv hands over all that has arrived, up to `capacity`: only a full
    // buffer leaves the system holding more that came with it.
    mayHoldUnread_ = n > 0 && static_cast<std::size_t>(n) == capacity;
    if (n > 0) {
      *received = static_cast<std::size_t>(n);
      sentSinceReceive_ = false;
      return IoResult::Ok;
    }
    if (n == 0) return IoResult::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return errno == ECONNRESET ? IoResult::Closed : IoResult::Failed;
    // A deadline already passed (a look at what has arrived, before each
    // command) has had its answer from recv: a poll would only say so again.
    if (Clock::now() >= deadline) return IoResult::TimedOut;
    const int ready = WaitFor(fd, POLLIN, deadline, cutOff_);
    if (ready == 0) return IoResult::TimedOut;
    if (ready < 0) return IoResult::Failed;
  }
}

}  // namespace zel::platform
