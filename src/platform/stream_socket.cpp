// SPDX-License-Identifier: MIT
// The part of StreamSocket that every system shares: looking a name up
// (until the cut-off, name_lookup.cpp), and the connect loop over its
// addresses, under one deadline for them all. The backend gives the other
// system calls (stream_socket_system.h) and sends and receives.
#include "platform/stream_socket.h"

#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/name_lookup.h"
#include "platform/stream_socket_system.h"

namespace zel::platform {

namespace sys = socket_system;

// The resolver and its addrinfo record are the same on every system here.
namespace socket_system {

const addrinfo* Resolve(const std::string& host, unsigned port, bool addressOnly, int* error) {
  addrinfo hints{};
  // Without a socket type and protocol the resolver may list the same address once per type, and
  // Connect would then try it several times.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The port is already digits, so AI_NUMERICSERV keeps the services database out of it.
  hints.ai_flags = AI_NUMERICSERV | (addressOnly ? AI_NUMERICHOST : 0);
  addrinfo* addresses = nullptr;
  *error = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses);
  return *error == 0 ? addresses : nullptr;
}

const addrinfo* NextAddress(const addrinfo* address) { return address->ai_next; }

void FreeAddresses(const addrinfo* addresses) { ::freeaddrinfo(const_cast<addrinfo*>(addresses)); }

std::string AddressText(const addrinfo& address) {
  // IPv4, by far the most common, written by hand: getnameinfo's way to the
  // same text costs more than the rest of a connection's setup here.
  if (address.ai_family == AF_INET && address.ai_addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in a;
    std::memcpy(&a, address.ai_addr, sizeof a);
    unsigned char b[4];
    std::memcpy(b, &a.sin_addr, sizeof b);
    std::string text = std::to_string(b[0]);
    for (int i = 1; i < 4; ++i) text += '.' + std::to_string(b[i]);
    return text + ':' + std::to_string(ntohs(a.sin_port));
  }
  char host[NI_MAXHOST] = {};
  char port[NI_MAXSERV] = {};
  if (::getnameinfo(address.ai_addr, static_cast<socklen_t>(address.ai_addrlen), host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  const std::string text(host);
  return (address.ai_family == AF_INET6 ? "[" + text + "]" : text) + ":" + port;
}

}  // namespace socket_system

// Connect stores a backend handle in handle_ unconverted, so both sides must mean "none" by the
// same value.
static_assert(StreamSocket::kNoHandle == sys::kNoHandle);

StreamSocket::~StreamSocket() { Close(); }

void StreamSocket::Close() {
  if (handle_ != kNoHandle) sys::CloseSocket(handle_);
  // Makes a second Close harmless; the destructor and Connect both call it without checking.
  handle_ = kNoHandle;
}

StreamSocket::ConnectResult StreamSocket::Connect(const std::string& host, unsigned port,
                                                  std::chrono::milliseconds limit) {
  Close();
  connectFailure_.clear();
  peer_.clear();
  sentSinceReceive_ = noDelay_ = mayHoldUnread_ = sendWaitShortened_ = receiveWaitShortened_ = false;
  const auto deadline = Clock::now() + limit;
  if (!sys::Ready()) {
    connectFailure_ = "the system's sockets cannot be used";
    return ConnectResult::NoSocket;
  }
  if (port > 65535) {
    connectFailure_ = "port " + std::to_string(port) + " does not exist";
    return ConnectResult::Refused;
  }
  int resolveError = 0;
  const addrinfo* addresses = LookUp(host, port, cutOff_, &resolveError);
  if (addresses == nullptr) {
    connectFailure_ = host + ": " + (resolveError != 0 ? sys::ResolveErrorText(resolveError)
                                                       : std::string("no answer from the resolver by the stop's bound"));
    return ConnectResult::Refused;
  }
  std::string why;
  bool anySocket = false;
  for (const addrinfo* a = addresses; a != nullptr && handle_ == kNoHandle; a = sys::NextAddress(a)) {
    const std::string address = sys::AddressText(*a);
    if (!connectFailure_.empty()) connectFailure_ += "; ";
    bool made = false;
    const sys::Handle s = sys::OpenSocket(*a, &made);
    anySocket = anySocket || made;
    if (s == sys::kNoHandle) {
      connectFailure_ += address + ": no socket";
      continue;
    }
    why.clear();
    if (sys::ConnectOne(s, *a, deadline, cutOff_, &why)) {
      handle_ = s;
      peer_ = address;
    } else {
      sys::CloseSocket(s);
      connectFailure_ += address + ": " + why;
    }
  }
  if (handle_ != kNoHandle) connectFailure_.clear();
  sys::FreeAddresses(addresses);
  if (handle_ != kNoHandle) return ConnectResult::Connected;
  return anySocket ? ConnectResult::Refused : ConnectResult::NoSocket;
}

}  // namespace zel::platform
