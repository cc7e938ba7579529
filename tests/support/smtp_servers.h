// SPDX-License-Identifier: MIT
// Real SMTP servers on a loopback address for tests and benchmarks:
// Postfix's smtp-sink and aiosmtpd (tools/dump-smtp-server.py), each in a
// child process on a free port, keeping every mail it accepts in a file.
// Made, used and destroyed by one test thread; stopped with the object.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files_and_waiting.h"

namespace zel::test {

struct StoredMail {
  std::string sender;                   // envelope, without <>
  std::vector<std::string> recipients;  // envelope, without <>, in order
  std::string content;                  // header and body as the server keeps them
  bool tlsResumed = false;              // aiosmtpd: over a TLS session resumed from an earlier one
};

class LocalSmtpServer {
 public:
  enum Kind { kSmtpSink, kAiosmtpd };

  // Empty when `kind` can run on `address` here; otherwise why not.
  static std::string SkipReason(Kind kind, const std::string& address = "127.0.0.1");

  // Starts the server on `address` ("127.0.0.1" or "::1"), on a free port,
  // or for smtp-sink on `port` when it is not 0; fails the test when it
  // cannot. aiosmtpd refuses (550) every recipient whose address holds
  // `refuse`, when it is not empty, and greylists (451 at the first try of
  // each sender and recipient) those whose address holds `greylist`.
  // `extra` are more of aiosmtpd's options (tools/dump-smtp-server.py:
  // --fail-mail, --fail-dot, --close-every, the TLS ones).
  explicit LocalSmtpServer(Kind kind, const std::string& address = "127.0.0.1", unsigned port = 0,
                           const std::string& refuse = "", const std::string& greylist = "",
                           const std::vector<std::string>& extra = {});
  ~LocalSmtpServer();
  LocalSmtpServer(const LocalSmtpServer&) = delete;
  LocalSmtpServer& operator=(const LocalSmtpServer&) = delete;

  bool Running() const { return port_ != 0; }
  unsigned Port() const { return port_; }
  // The line end of stored mails: smtp-sink keeps "\n", aiosmtpd "\r\n".
  const char* LineEnd() const { return kind_ == kSmtpSink ? "\n" : "\r\n"; }

  std::size_t Count() const;
  // Waits until `count` mails are stored or `limit` has passed.
  bool WaitForMails(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) const;
  // The mails stored so far, in file name order; smtp-sink's own lines
  // (its records and its Received: field) are taken off.
  std::vector<StoredMail> Mails() const;
  // aiosmtpd: the connections opened so far, and of them those closed.
  std::size_t Connections() const;
  std::size_t ClosedConnections() const;

 private:
  bool StartSmtpSink(const std::string& address, unsigned port);
  bool StartAiosmtpd(const std::string& address, const std::string& refuse, const std::string& greylist,
                     const std::vector<std::string>& extra);
  std::size_t ConnectionLines(const std::string& what) const;

  Kind kind_;
  std::string dir_;
  std::unique_ptr<ChildProcess> child_;
  unsigned port_ = 0;
};

}  // namespace zel::test
