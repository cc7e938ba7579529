// SPDX-License-Identifier: MIT
// The part of StreamSocket that every system shares: the connect loop over
// the addresses of a name, under one deadline for them all. The backend
// gives the system calls (stream_socket_system.h) and sends and receives.
#include "platform/stream_socket.h"

#include "platform/stream_socket_system.h"

namespace zel::platform {

namespace sys = socket_system;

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
  const addrinfo* addresses = sys::Resolve(host, port);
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
