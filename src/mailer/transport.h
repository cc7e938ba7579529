// The seam between the mailer and the two transports: the library object
// binds MAPI through it on host threads, the worker delivers through it.
// The system transports are the real ones; tests put a recording one in.
#pragma once

#include <string>

#include "mailer/mail_job.h"
#include "platform/cut_off.h"

namespace zel {

class CTransport {
 public:
  // Host threads. 1 when a MAPI library is bound (the first one stays).
  virtual int LoadMapiLibrary(const std::string& path) = 0;
  // Worker thread. The result code of the MAPI send, or 0 when none was made.
  virtual unsigned SendViaMapi(int serviceFlag, const std::string& profile,
                               const std::string& password, const std::string& to,
                               const std::string& subject, const std::string& body) = 0;
  // Worker thread. The job is dropped afterwards, so its strings may be
  // moved from. Once `cutOff` has passed, the session ends at its next step.
  virtual void DeliverJobViaSmtp(const std::string& server, unsigned port, CMailJob& job,
                                 const platform::CutOff& cutOff) = 0;

 protected:
  // Never deleted through this interface; a trivial destructor lets the
  // system transport be a static that outlives every worker.
  ~CTransport() = default;
};

// The real SMTP and MAPI transports; lives as long as the process.
CTransport& SystemTransport();

}  // namespace zel
