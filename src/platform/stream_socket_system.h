// SPDX-License-Identifier: MIT
// What StreamSocket's shared part (stream_socket.cpp: the name's lookup and
// the connect loop over its addresses) needs from the system, one backend
// per system (posix/, win32/) but for the lookup, which every system here
// shares (stream_socket.cpp). Called on the thread that owns the socket.
#pragma once

#include <cstdint>
#include <string>

#include "platform/stream_socket.h"

struct addrinfo;  // the resolver's own record, the same on every system here

namespace zel::platform::socket_system {

using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

// False when the system's sockets cannot be used at all.
bool Ready();
// The addresses of `host` for a TCP connection to `port`, in the resolver's
// order; null, with the resolver's error in `error`, when the name does not
// resolve (or, with `addressOnly`, when `host` is not an address, which then
// asks no resolver). Freed with FreeAddresses. Any thread. (Shared:
// stream_socket.cpp.)
const addrinfo* Resolve(const std::string& host, unsigned port, bool addressOnly, int* error);
// The system's words for Resolve's error (a backend's).
std::string ResolveErrorText(int error);
const addrinfo* NextAddress(const addrinfo* address);
void FreeAddresses(const addrinfo* addresses);
// A socket for `address` whose every wait can be bounded (non-blocking on
// Windows; on POSIX blocking, with the system's send and receive
// time-outs set); each piece is sent at once (on Windows Nagle's algorithm
// is off from here, on POSIX from the send that would meet it).
// kNoHandle when none could be made; `made` tells whether the system gave
// a socket at all (one that could not be set up is closed again).
Handle OpenSocket(const addrinfo& address, bool* made);
// Connects `socket` to `address` by `deadline`, or until the cut-off;
// false with the system's reason in `why` ("Connection refused", "Network
// is unreachable", "timed out", "cut off").
bool ConnectOne(Handle socket, const addrinfo& address, StreamSocket::Clock::time_point deadline,
                const CutOff* cutOff, std::string* why);
// The address as an administrator writes it: "192.0.2.1:25", "[::1]:25".
// (Shared: stream_socket.cpp.)
std::string AddressText(const addrinfo& address);
void CloseSocket(Handle socket);

}  // namespace zel::platform::socket_system
