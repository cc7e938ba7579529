// Postfix's smtp-sink on 127.0.0.1 at a port of its own choosing, keeping
// each mail it receives in a file of its own. Needs root (it drops to
// "nobody"). Used from the test's thread.
#pragma once

#include <memory>
#include <string>

#include "support/child_process.h"

namespace zel::test {

class SmtpSink {
 public:
  // Empty when smtp-sink can run here; otherwise why not.
  static std::string SkipReason();

  SmtpSink();   // fails the test when it cannot start
  ~SmtpSink();  // stops it and removes its files
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  unsigned Port() const { return port_; }
  // The next mail's file as smtp-sink wrote it: its X- records, its
  // Received: line, then the mail. Empty when none came within 30 s.
  std::string WaitForMail();

 private:
  std::string dir_;
  std::unique_ptr<ChildProcess> sink_;
  unsigned port_ = 0;
  int watch_ = -1;  // inotify on dir_
};

}  // namespace zel::test
