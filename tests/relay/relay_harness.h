// SPDX-License-Identifier: MIT
// A private Postfix relay (tests/relay/postfix-relay) on 127.0.0.1 for the
// relay tests, relaying to an smtp-sink upstream (support/smtp_servers.h).
// It needs root; RelaySkipReason() says why it cannot run here.
#pragma once

#include <string>

#include "support/loopback_socket.h"
#include "support/smtp_servers.h"

namespace zel::test {

// Empty when the relay tests can run; otherwise the reason they cannot.
std::string RelaySkipReason();

// A loopback port kept bound (not listening) until Release(): connections
// to it are refused, and no other process can take it meanwhile.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  unsigned Port() const { return port_; }
  void Release();

 private:
  loopback::Socket socket_ = loopback::kNoSocket;
  unsigned port_ = 0;
};

class PostfixRelay {
 public:
  // Starts a relay to 127.0.0.1:upstreamPort, asking the policy service on
  // `policyPort` at each RCPT when it is not 0; fails the test on error.
  explicit PostfixRelay(unsigned upstreamPort, unsigned policyPort = 0);
  ~PostfixRelay();  // stops it and removes its directory
  PostfixRelay(const PostfixRelay&) = delete;
  PostfixRelay& operator=(const PostfixRelay&) = delete;

  bool Started() const { return port_ != 0; }
  unsigned Port() const { return port_; }
  // Mails in its queue (incoming, active, deferred, hold); -1 on error.
  int Queued() const;
  void Flush() const;
  // How many lines of its log hold `text`.
  int LogLines(const std::string& text) const;
  // Mails (or commands) it has refused so far.
  int Rejections() const { return LogLines(": reject: "); }
  // Its log lines that report a refusal or a problem, for failure messages.
  std::string Complaints() const;

 private:
  std::string dir_;
  unsigned port_ = 0;
};

// Takes the relay's Received: field off the top of `mail`, as an smtp-sink
// upstream stored it; false when the mail does not start with one.
bool TakeRelayReceived(StoredMail& mail);

}  // namespace zel::test
