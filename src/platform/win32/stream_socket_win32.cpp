// SPDX-License-Identifier: MIT
// Winsock in non-blocking mode, with select() for every wait: it reports a
// failed connect (in the exception set) where WSAPoll does not on every
// Windows version.
#include "platform/stream_socket.h"
#include "platform/stream_socket_system.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

#include "platform/win32/winsock.h"

namespace zel::platform {
namespace {

using Clock = StreamSocket::Clock;

enum class Ready { Yes, Exception, TimedOut, Failed };

// Waits until `s` is readable (or writable) or `deadline` (or the cut-off)
// passes. A connect that failed shows as an exception.
Ready WaitFor(SOCKET s, bool forWrite, Clock::time_point deadline, const CutOff* cutOff) {
  for (;;) {
    if (cutOff != nullptr && cutOff->Passed()) return Ready::TimedOut;
    if (Clock::now() >= deadline) return Ready::TimedOut;
    const auto wake = cutOff != nullptr ? cutOff->WakeFor(deadline) : deadline;
    const auto left = std::chrono::ceil<std::chrono::microseconds>(wake - Clock::now()).count();
    if (left <= 0) continue;
    const long long capped = left > 1000000LL * 3600 ? 1000000LL * 3600 : left;
    timeval limit{static_cast<long>(capped / 1000000), static_cast<long>(capped % 1000000)};
    fd_set wanted, failed;
    FD_ZERO(&wanted);
    FD_ZERO(&failed);
    FD_SET(s, &wanted);
    FD_SET(s, &failed);
    const int n = ::select(0, forWrite ? nullptr : &wanted, forWrite ? &wanted : nullptr, &failed,
                           &limit);
    if (n > 0) return FD_ISSET(s, &failed) ? Ready::Exception : Ready::Yes;
    if (n < 0) return Ready::Failed;
    // select rounds its timeout; the deadline is what counts.
  }
}

bool PeerGone(int error) {
  return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAESHUTDOWN;
}

SOCKET AsSocket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// The words an administrator knows for the errors a connect meets (the
// system's own messages are in the user's language, and Wine's differ).
std::string ErrorText(int error) {
  switch (error) {
    case WSAECONNREFUSED: return "Connection refused";
    case WSAENETUNREACH: return "Network is unreachable";
    case WSAEHOSTUNREACH: return "No route to host";
    case WSAETIMEDOUT: return "timed out";
    case WSAECONNRESET: return "Connection reset by peer";
    case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
    case WSAEAFNOSUPPORT: return "Address family not supported";
    case WSAHOST_NOT_FOUND: return "Name or service not known";
    case WSATRY_AGAIN: return "Temporary failure in name resolution";
    case WSANO_DATA: return "No address associated with hostname";
  }
  return "Winsock error " + std::to_string(error);
}

// Not inherited by the host's child processes; Windows before 7 SP1 knows
// no such flag and refuses it, and then gets a socket without it.
SOCKET NewSocket(const addrinfo& a) {
  const SOCKET s = ::WSASocketA(a.ai_family, a.ai_socktype, a.ai_protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s != INVALID_SOCKET || ::WSAGetLastError() != WSAEINVAL) return s;
  return ::WSASocketA(a.ai_family, a.ai_socktype, a.ai_protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
}

}  // namespace

namespace socket_system {

bool Ready() { return win32::WinsockReady(); }

Handle OpenSocket(const addrinfo& a, bool* made) {
  const SOCKET s = NewSocket(a);
  *made = s != INVALID_SOCKET;
  if (s == INVALID_SOCKET) return kNoHandle;
  u_long nonBlocking = 1;
  // Each piece of a mail goes out in a send of its own; with Nagle's
  // algorithm each small last piece would wait for a delayed ack.
  const BOOL on = TRUE;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0 ||
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    ::closesocket(s);
    return kNoHandle;
  }
  return static_cast<Handle>(s);
}

bool ConnectOne(Handle socket, const addrinfo& address, Clock::time_point deadline,
                const CutOff* cutOff, std::string* why) {
  const SOCKET s = AsSocket(socket);
  if (::connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0) return true;
  if (const int error = ::WSAGetLastError(); error != WSAEWOULDBLOCK) {
    *why = ErrorText(error);
    return false;
  }
  // Writable means connected, an exception failed: select says which, so
  // SO_ERROR is asked only for why it failed (each Winsock call costs,
  // under Wine most).
  switch (WaitFor(s, true, deadline, cutOff)) {
    case Ready::Yes:
      return true;
    case Ready::TimedOut:
      *why = cutOff != nullptr && cutOff->Passed() ? "cut off" : "timed out";
      return false;
    case Ready::Exception: {
      int error = 0;
      int length = sizeof error;
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
        error = ::WSAGetLastError();
      *why = ErrorText(error);
      return false;
    }
    case Ready::Failed:
      *why = ErrorText(::WSAGetLastError());
      return false;
  }
  return false;
}

// getaddrinfo answers Winsock's error codes.
std::string ResolveErrorText(int error) { return ErrorText(error); }

void CloseSocket(Handle socket) { ::closesocket(AsSocket(socket)); }

}  // namespace socket_system

StreamSocket::IoResult StreamSocket::Send(const char* data, std::size_t size,
                                          std::chrono::milliseconds limit) {
  if (handle_ == kNoHandle) return IoResult::Failed;
  const SOCKET s = AsSocket(handle_);
  const auto deadline = Clock::now() + limit;
  while (size > 0) {
    const int piece = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    const int n = ::send(s, data, piece, 0);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    const int error = ::WSAGetLastError();
    if (n < 0 && error == WSAEWOULDBLOCK) {
      const Ready ready = WaitFor(s, true, deadline, cutOff_);
      if (ready == Ready::TimedOut) return IoResult::TimedOut;
      if (ready == Ready::Failed) return IoResult::Failed;
      continue;  // after an exception the send tells what went wrong
    }
    return PeerGone(error) ? IoResult::Closed : IoResult::Failed;
  }
  return IoResult::Ok;
}

StreamSocket::IoResult StreamSocket::Receive(char* buffer, std::size_t capacity,
                                             std::size_t* received, Clock::time_point deadline) {
  *received = 0;
  if (handle_ == kNoHandle) return IoResult::Failed;
  const SOCKET s = AsSocket(handle_);
  const int room = capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity);
  // A reply is seldom there the moment its command has gone: waiting first
  // makes it one select and one recv, not a recv that fails, a select and
  // the recv again. After a wait that timed out, what has arrived by then
  // still counts.
  for (;;) {
    const Ready ready = WaitFor(s, false, deadline, cutOff_);
    if (ready == Ready::Failed) return IoResult::Failed;
    const int n = ::recv(s, buffer, room, 0);
    // Only a full buffer leaves Winsock holding more that came with it.
    mayHoldUnread_ = n > 0 && n == room;
    if (n > 0) {
      *received = static_cast<std::size_t>(n);
      return IoResult::Ok;
    }
    if (n == 0) return IoResult::Closed;
    const int error = ::WSAGetLastError();
    if (error != WSAEWOULDBLOCK) return PeerGone(error) ? IoResult::Closed : IoResult::Failed;
    if (ready == Ready::TimedOut) return IoResult::TimedOut;
  }
}

}  // namespace zel::platform
