// SPDX-License-Identifier: MIT
// The part of StreamSocket that every system shares: looking a name up
// (until the cut-off, name_lookup.cpp), and the connect loop over its
// addresses, under one deadline for them all. The backend gives the other system calls (stream_socket_system.h)
// and sends and receives.
#include "platform/stream_socket.h"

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

const addrinfo* Resolve(const std::string& host, unsigned port, bool addressOnly) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | (addressOnly ? AI_NUMERICHOST : 0);
  addrinfo* addresses = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses) != 0) return nullptr;
  return addresses;
}

const addrinfo* NextAddress(const addrinfo* address) { return address->ai_next; }

void FreeAddresses(const addrinfo* addresses) { ::freeaddrinfo(const_cast<addrinfo*>(addresses)); }

}  // namespace socket_system

static_assert(StreamSocket::kNoHandle == sys::kNoHandle);

StreamSocket::~StreamSocket() { Close(); }

void StreamSocket::Close() {
  if (handle_ != kNoHandle) sys::CloseSocket(handle_);
  handle_ = kNoHandle;
}

StreamSocket::ConnectResult StreamSocket::Connect(const std::string& host, unsigned port,
                                                  std::chrono::milliseconds limit) {
  Close();
  const auto deadline = Clock::now() + limit;
  if (!sys::Ready()) return ConnectResult::NoSocket;
  if (port > 65535) return ConnectResult::Refused;
  const addrinfo* addresses = LookUp(host, port, cutOff_);
  if (addresses == nullptr) return ConnectResult::Refused;
  bool anySocket = false;
  for (const addrinfo* a = addresses; a != nullptr && handle_ == kNoHandle; a = sys::NextAddress(a)) {
    bool made = false;
    const sys::Handle s = sys::OpenSocket(*a, &made);
    anySocket = anySocket || made;
    if (s == sys::kNoHandle) continue;
    if (sys::ConnectOne(s, *a, deadline, cutOff_)) {
      handle_ = s;
    } else {
      sys::CloseSocket(s);
    }
  }
  sys::FreeAddresses(addresses);
  if (handle_ != kNoHandle) return ConnectResult::Connected;
  return anySocket ? ConnectResult::Refused : ConnectResult::NoSocket;
}

}  // namespace zel::platform
