// SPDX-License-Identifier: MIT
// Blocking sockets whose every wait is bounded by the system's own send and
// receive time-outs (SO_SNDTIMEO, SO_RCVTIMEO), set to kStep once for each
// socket: a reply waited for is one recv, as a plain blocking client makes
// it, not a recv that finds nothing, a poll and the recv again (and a large
// text goes in sends that wait inside the system). Each call returns by kStep
// at the latest, so a cut-off set meanwhile is looked at as often as
// CutOff asks; a wait that must end sooner (its deadline, a cut-off's
// moment) shortens the time-out for as long as it needs, and a look at
// what has arrived (a deadline passed) does not wait at all
// (MSG_DONTWAIT).
#include "platform/stream_socket.h"
#include "platform/stream_socket_system.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace zel::platform {
namespace {

using Clock = StreamSocket::Clock;

// The longest a call waits before it looks again at its deadline and the
// cut-off.
constexpr std::chrono::microseconds kStep = CutOff::kLookAgain;

// The moment a wait must end by: its deadline, or a cut-off's moment set
// before it. (A cut-off set during the wait is found within kStep.)
Clock::time_point HardWake(Clock::time_point deadline, const CutOff* cutOff) {
  return cutOff != nullptr && cutOff->IsSet() ? std::min(deadline, cutOff->When()) : deadline;
}

bool SetTimeOut(int fd, int option, std::chrono::microseconds wait) {
  const auto us = wait.count() < 1 ? 1 : wait.count();
  const timeval t{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  return ::setsockopt(fd, SOL_SOCKET, option, &t, sizeof t) == 0;
}

// Before a call that may wait until `wake` at most: the socket's time-out
// for `option` made shorter than kStep where `wake` is nearer, and kStep
// again after that (`*shortened` says which it is). False when `wake` has
// passed: the call must not wait at all.
bool BoundWait(int fd, int option, Clock::time_point wake, bool* shortened) {
  const auto left = std::chrono::ceil<std::chrono::microseconds>(wake - Clock::now());
  if (left.count() <= 0) return false;
  if (left < kStep) {
    *shortened = SetTimeOut(fd, option, left) || *shortened;
  } else if (*shortened && SetTimeOut(fd, option, kStep)) {
    *shortened = false;
  }
  return true;
}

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
  const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC, a.ai_protocol);
  *made = fd >= 0;
  if (fd < 0) return kNoHandle;
  // Nagle's algorithm is turned off by the send that would meet it
  // (StreamSocket::Send), not here: most connections never need the call.
  if (!SetTimeOut(fd, SO_SNDTIMEO, kStep) || !SetTimeOut(fd, SO_RCVTIMEO, kStep)) {
    ::close(fd);
    return kNoHandle;
  }
  return fd;
}

// A connect to one address, bounded by `deadline`: the connect itself
// waits up to kStep (on loopback it is made before it returns), then poll
// waits for the rest.
bool ConnectOne(Handle socket, const addrinfo& address, Clock::time_point deadline,
                const CutOff* cutOff, std::string* why) {
  const int fd = static_cast<int>(socket);
  // The time-out left as it was (kStep) unless the wait must end sooner;
  // a wake already passed still lets the connect wait the least the
  // system can, and poll then says it is cut off.
  const auto left = std::chrono::ceil<std::chrono::microseconds>(HardWake(deadline, cutOff) - Clock::now());
  const bool shortened = left < kStep && SetTimeOut(fd, SO_SNDTIMEO, left);
  const bool connected = ::connect(fd, address.ai_addr, address.ai_addrlen) == 0;
  const int connectError = errno;
  if (shortened && !SetTimeOut(fd, SO_SNDTIMEO, kStep)) {
    *why = ErrorText(errno);
    return false;
  }
  if (connected) return true;
  // A connect that ran out of its time-out says EINPROGRESS, as a
  // non-blocking one does; one cut short by a signal goes on by itself.
  if (connectError != EINPROGRESS && connectError != EINTR) {
    *why = ErrorText(connectError);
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
    const bool wait = BoundWait(fd, SO_SNDTIMEO, HardWake(deadline, cutOff_), &sendWaitShortened_);
    // MSG_NOSIGNAL: a peer that has gone away must not raise SIGPIPE in
    // the host, and the host's signal settings are not ours to change.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      sentSinceReceive_ = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // No room within the time-out: its deadline or the cut-off may have
    // come, which the next round looks at.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait) return IoResult::TimedOut;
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
    // A deadline already passed (a look at what has arrived, before a
    // command) or a cut-off: what is there is taken, nothing waited for.
    const bool wait = BoundWait(fd, SO_RCVTIMEO, HardWake(deadline, cutOff_), &receiveWaitShortened_);
    const ssize_t n = ::recv(fd, buffer, capacity, wait ? 0 : MSG_DONTWAIT);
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
    if (!wait) return IoResult::TimedOut;
  }
}

}  // namespace zel::platform
