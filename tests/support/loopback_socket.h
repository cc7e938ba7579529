// SPDX-License-Identifier: MIT
// The few socket calls that test servers on 127.0.0.1 make, alike on every
// system (loopback_socket_posix.cpp, loopback_socket_win32.cpp). Any thread
// may call; each socket is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace zel::test::loopback {

using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;
using Clock = std::chrono::steady_clock;

// A TCP socket bound to 127.0.0.1 on a free port (in *port), not yet
// listening; a receive buffer of `receiveBuffer` bytes when not 0.
Socket Bind(unsigned* port, int receiveBuffer = 0);
bool Listen(Socket s, int backlog);
// The next connection, with Nagle's algorithm off.
Socket Accept(Socket listener);
// Waits until one of `sockets` can be read (or has a connection to
// accept) or `deadline` passes: its index, or -1.
int WaitReadable(std::initializer_list<Socket> sockets, Clock::time_point deadline);
// One receive; 0 at the peer's close, below 0 on failure.
long Receive(Socket s, char* buffer, std::size_t capacity);
// One send, never raising a signal; what was sent, below 0 on failure.
long Send(Socket s, const char* data, std::size_t size);
void Close(Socket s);
// Ends the connection with a reset rather than an orderly close.
void Reset(Socket s);
// Two connected sockets: a byte written into [1] wakes a wait on [0].
bool Pair(Socket both[2]);
// True when a signal raised by a send to a closed peer would end this
// process: POSIX's SIGPIPE at its default action. Windows raises none, so
// nothing there can keep it from "ending" the process: true as well.
bool BrokenPipeSignalAtDefault();

}  // namespace zel::test::loopback
