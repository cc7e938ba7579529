// A private Postfix relay (tests/relay/postfix-relay) and the smtp-sink
// upstream it relays to, both on 127.0.0.1, for the relay tests. Both need
// root; RelaySkipReason() says why they cannot run here.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace zel::test {

// Empty when the relay tests can run; otherwise the reason they cannot.
std::string RelaySkipReason();

// Waits until `done` holds, checking it every few milliseconds and at most
// until `limit` has passed. Returns whether it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit);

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
  int fd_ = -1;
  unsigned port_ = 0;
};

class PostfixRelay {
 public:
  // Starts a relay to 127.0.0.1:upstreamPort; fails the test on error.
  explicit PostfixRelay(unsigned upstreamPort);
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

// One mail as the upstream received it.
struct ReceivedMail {
  std::string sender;                   // envelope, without <>
  std::vector<std::string> recipients;  // envelope, without <>
  std::string content;                  // header and body, lines ending in "\n"
  std::string trace;                    // what was taken off the top, for messages
};

// smtp-sink on a given port, keeping every mail in a file of its own.
class SmtpSinkUpstream {
 public:
  explicit SmtpSinkUpstream(unsigned port);
  ~SmtpSinkUpstream();
  SmtpSinkUpstream(const SmtpSinkUpstream&) = delete;
  SmtpSinkUpstream& operator=(const SmtpSinkUpstream&) = delete;

  bool Listening() const { return listening_; }
  std::size_t Count() const;
  // Every mail received so far. The sink's own lines, its Received: line
  // and the relay's Received: line are taken off; a mail that does not
  // carry exactly those comes back with empty content and the reason in
  // its trace.
  std::vector<ReceivedMail> Mails() const;

 private:
  std::string dir_;
  std::unique_ptr<ChildProcess> sink_;
  bool listening_ = false;
};

}  // namespace zel::test
