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
  connectFailure_.clear();
  peer_.clear();
  const auto deadline = Clock::now() + limit;
  if (!sys::Ready()) {
    connectFailure_ = "the system's sockets cannot be used";
    return ConnectResult::NoSocket;
  }
  if (port > 65535) {
    connectFailure_ = "port " + std::to_string(port) + " does not exist";
    return ConnectResult::Refused;
  }
  std::string why;
  const addrinfo* addresses = sys::Resolve(host, port, &why);
  if (addresses == nullptr) {
    connectFailure_ = host + ": " + why;
    return ConnectResult::Refused;
  }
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
