// Winsock in non-blocking mode, with select() for every wait: it reports a
// failed connect (in the exception set) where WSAPoll does not on every
// Windows version.
#include "platform/stream_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

#include "platform/win32/winsock.h"

namespace zel::platform {
namespace {

using Clock = StreamSocket::Clock;

enum class Ready { Yes, Exception, TimedOut, Failed };

// Waits until `s` is readable (or writable) or `deadline` passes. A connect
// that failed shows as an exception.
Ready WaitFor(SOCKET s, bool forWrite, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Ready::TimedOut;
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

bool ConnectOne(SOCKET s, const addrinfo& address, Clock::time_point deadline) {
  if (::connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0) return true;
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
  // Writable means connected, an exception failed: select says which, so
  // no SO_ERROR call is needed (each Winsock call costs, under Wine most).
  return WaitFor(s, true, deadline) == Ready::Yes;
}

bool PeerGone(int error) {
  return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAESHUTDOWN;
}

SOCKET AsSocket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// Not inherited by the host's child processes; Windows before 7 SP1 knows
// no such flag and refuses it, and then gets a socket without it.
SOCKET NewSocket(const addrinfo& a) {
  const SOCKET s = ::WSASocketA(a.ai_family, a.ai_socktype, a.ai_protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s != INVALID_SOCKET || ::WSAGetLastError() != WSAEINVAL) return s;
  return ::WSASocketA(a.ai_family, a.ai_socktype, a.ai_protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
}

}  // namespace

StreamSocket::~StreamSocket() { Close(); }

void StreamSocket::Close() {
  if (handle_ != kNoHandle) ::closesocket(AsSocket(handle_));
  handle_ = kNoHandle;
}

StreamSocket::ConnectResult StreamSocket::Connect(const std::string& host, unsigned port,
                                                  std::chrono::milliseconds limit) {
  Close();
  const auto deadline = Clock::now() + limit;
  if (!win32::WinsockReady()) return ConnectResult::NoSocket;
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
    const SOCKET s = NewSocket(*a);
    if (s == INVALID_SOCKET) continue;
    anySocket = true;
    u_long nonBlocking = 1;
    // Each piece of a mail goes out in a send of its own; with Nagle's
    // algorithm each small last piece would wait for a delayed ack.
    const BOOL on = TRUE;
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) == 0 &&
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) ==
            0 &&
        ConnectOne(s, *a, deadline)) {
      handle_ = static_cast<std::intptr_t>(s);
    } else {
      ::closesocket(s);
    }
  }
  ::freeaddrinfo(addresses);
  if (handle_ != kNoHandle) return ConnectResult::Connected;
  return anySocket ? ConnectResult::Refused : ConnectResult::NoSocket;
}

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
      const Ready ready = WaitFor(s, true, deadline);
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
  for (;;) {
    const int n = ::recv(s, buffer, room, 0);
    if (n > 0) {
      *received = static_cast<std::size_t>(n);
      return IoResult::Ok;
    }
    if (n == 0) return IoResult::Closed;
    const int error = ::WSAGetLastError();
    if (error != WSAEWOULDBLOCK) return PeerGone(error) ? IoResult::Closed : IoResult::Failed;
    const Ready ready = WaitFor(s, false, deadline);
    if (ready == Ready::TimedOut) return IoResult::TimedOut;
    if (ready == Ready::Failed) return IoResult::Failed;
  }
}

}  // namespace zel::platform
