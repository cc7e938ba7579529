// SPDX-License-Identifier: MIT

#include <winsock2.h>
#include <ws2tcpip.h>

#include <vector>

#include "support/loopback_socket.h"

namespace zel::test::loopback {
namespace {

// Does the loopback socket work through Winsock, turning its handles to and from the common Socket
// type. Bind is the call that starts Winsock, so it has to come before the others; Pair keeps to
// this by making its listener with Bind. Servers then go through Listen and Accept, and
// WaitReadable uses select to watch several sockets up to a deadline.
SOCKET Native(Socket s) { return static_cast<SOCKET>(s); }

// Winsock is started once for the test process and left running.
bool Started() {
  // A function-local static is initialized once even when several threads arrive together, and a
  // failed start is remembered as well.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace

Socket Bind(unsigned* port, int receiveBuffer) {
  if (!Started()) return kNoSocket;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoSocket;
  if (receiveBuffer != 0)
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                 sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  *port = ntohs(addr.sin_port);
  return static_cast<Socket>(s);
}

bool Listen(Socket s, int backlog) { return ::listen(Native(s), backlog) == 0; }

Socket Accept(Socket listener) {
  const SOCKET s = ::accept(Native(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kNoSocket;
  const BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return static_cast<Socket>(s);
}

int WaitReadable(std::initializer_list<Socket> sockets, Clock::time_point deadline) {
  for (;;) {  // one look at least, also when the deadline has passed
    // select takes seconds and microseconds: 1.5 s left is 1500000, split below into 1 and 500000.
    // A passed deadline becomes 0, which makes select look once without waiting.
    auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    // select overwrites the set with the sockets that are ready, so it is filled anew on each
    // round.
    fd_set readable;
    FD_ZERO(&readable);
    for (Socket s : sockets) FD_SET(Native(s), &readable);
    timeval limit{static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
    // Winsock ignores the first argument, which is why 0 will do.
    const int n = ::select(0, &readable, nullptr, nullptr, &limit);
    if (n < 0) return -1;
    int index = 0;
    for (Socket s : sockets) {
      if (n > 0 && FD_ISSET(Native(s), &readable)) return index;
      ++index;
    }
    if (Clock::now() >= deadline) return -1;
  }
}

long Receive(Socket s, char* buffer, std::size_t capacity) {
  return ::recv(Native(s), buffer, static_cast<int>(capacity), 0);
}

long Send(Socket s, const char* data, std::size_t size) {
  return ::send(Native(s), data, static_cast<int>(size), 0);
}

void Close(Socket s) {
  if (s != kNoSocket) ::closesocket(Native(s));
}

void Reset(Socket s) {
  // Lingering on with a time of 0 turns the close into a reset and discards unsent data.
  const linger abort{1, 0};
  ::setsockopt(Native(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
               sizeof abort);
  Close(s);
}

// Windows has no socketpair: a listener on loopback joins the two ends.
bool Pair(Socket both[2]) {
  unsigned port = 0;
  const Socket listener = Bind(&port);
  if (listener == kNoSocket || !Listen(listener, 1)) {
    // Close ignores kNoSocket, so this also serves when Bind itself failed.
    Close(listener);
    return false;
  }
  const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  // One thread can do both halves: the connection completes in the listener's backlog, so connect
  // returns before Accept is called.
  const bool joined = client != INVALID_SOCKET &&
                      ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const Socket server = joined ? Accept(listener) : kNoSocket;
  Close(listener);
  // Reached when socket, connect or Accept failed; the listener is closed by now, so only the
  // client may be left to close.
  if (server == kNoSocket) {
    if (client != INVALID_SOCKET) ::closesocket(client);
    return false;
  }
  // The accepted end is the one to wait on, and its peer in both[1] is the one to write to. The
  // caller closes both.
  both[0] = server;
  both[1] = static_cast<Socket>(client);
  return true;
}

bool BrokenPipeSignalAtDefault() { return true; }

}  // namespace zel::test::loopback
