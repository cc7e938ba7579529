// SPDX-License-Identifier: MIT
// One TCP connection with a time limit on every step. Owned and used by one
// thread at a time (the SMTP session on the worker thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/cut_off.h"

namespace zel::platform {

class StreamSocket {
 public:
  using Clock = std::chrono::steady_clock;

  enum class ConnectResult { Connected, NoSocket, Refused };
  enum class IoResult { Ok, Closed, TimedOut, Failed };

  StreamSocket() = default;
  // Every wait of this socket also ends, as TimedOut, once `cutOff` (which
  // must outlive the socket; may be null) has passed.
  explicit StreamSocket(const CutOff* cutOff) : cutOff_(cutOff) {}
  ~StreamSocket();  // closes
  StreamSocket(const StreamSocket&) = delete;
  StreamSocket& operator=(const StreamSocket&) = delete;

  // Resolves `host` (a name, a dotted IPv4 or an IPv6 address) and tries
  // each of its addresses in turn until one connects, all within `limit`.
  // The lookup of a name follows the resolver's own limits, but ends at
  // the cut-off. NoSocket when no socket could be made for any address;
  // Refused when the name does not resolve (in time) or no address
  // accepted in time.
  ConnectResult Connect(const std::string& host, unsigned port, std::chrono::milliseconds limit);
  // After a Connect that failed: each address tried and the system's
  // reason ("192.0.2.1:25: Connection refused; [::1]:25: timed out"), or
  // the name and the resolver's. After one that succeeded: empty.
  const std::string& ConnectFailure() const { return connectFailure_; }
  // The address connected to ("192.0.2.1:25"); empty before.
  const std::string& PeerAddress() const { return peer_; }

  // Sends all `size` bytes, continuing after partial writes, within
  // `limit`. Never raises a signal: a peer that went away gives Closed.
  IoResult Send(const char* data, std::size_t size, std::chrono::milliseconds limit);

  // Receives what is there, at most `capacity` bytes, waiting until
  // `deadline` for the first of them. Ok with `*received` > 0, or Closed
  // when the peer ended the connection.
  IoResult Receive(char* buffer, std::size_t capacity, std::size_t* received,
                   Clock::time_point deadline);

  // Whether the last Receive may have left bytes behind that had come
  // with those it handed over: it filled its buffer. False: all that had
  // arrived by the time it returned was handed over (a receive takes all
  // there is, up to its capacity). Tells a caller whether a look (a
  // Receive with a deadline of now) right after it can find more.
  bool MayHoldUnread() const { return mayHoldUnread_; }

  bool IsOpen() const { return handle_ != kNoHandle; }
  void Close();

  static constexpr std::intptr_t kNoHandle = -1;

 private:
  std::intptr_t handle_ = kNoHandle;  // the system's socket
  std::string connectFailure_;
  std::string peer_;
  const CutOff* cutOff_ = nullptr;
  // Whether a send went out since data last came in, and whether Nagle's
  // algorithm is off: the POSIX backend turns it off only once a send
  // follows a send, the one case in which it would hold a piece back.
  bool sentSinceReceive_ = false;
  bool noDelay_ = false;
  bool mayHoldUnread_ = false;  // MayHoldUnread's, set by each backend's Receive
  // Whether the POSIX backend made the socket's send or receive time-out
  // shorter than its usual step, for a wait that had to end sooner.
  bool sendWaitShortened_ = false;
  bool receiveWaitShortened_ = false;
};

}  // namespace zel::platform
