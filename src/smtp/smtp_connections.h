// SPDX-License-Identifier: MIT
// The connection the worker keeps open for the next mail to the same
// server (smtp_reuse): at most one, with the mails it carried and when it
// was last used. Owned by the transport and used by the thread that
// delivers through it (the worker, or a tool's one thread); not shared.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/cut_off.h"
#include "smtp/smtp_client.h"
#include "smtp/smtp_security.h"

namespace zel {

class CSmtpConnections {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CSmtpConnections(SmtpReuse reuse) : reuse_(reuse) {}
  // Closes a connection still kept without waiting for the server: the
  // worker says QUIT through CloseAll before it ends.
  ~CSmtpConnections();
  CSmtpConnections(const CSmtpConnections&) = delete;
  CSmtpConnections& operator=(const CSmtpConnections&) = delete;

  // The kept connection to `server`:`port` made with the same time limits'
  // cut-off, ready for MAIL FROM (RSET sent first when its last mail
  // failed); null when there is none or it did not answer RSET. A kept
  // connection to another server is closed with QUIT.
  std::unique_ptr<CSmtpClient> Take(const std::string& server, unsigned port, const platform::CutOff* cutOff);
  // Whether the connection kept for `server`:`port` with this cut-off
  // sends its mails by BDAT (CSmtpClient::SendsChunks), and how many more
  // mails it may carry before smtp_reuse_max; 0 when none is kept there.
  unsigned ChunkingRoom(const std::string& server, unsigned port, const platform::CutOff* cutOff) const;
  // A session after its mails (`mails` of them, one unless a window went):
  // kept when it can carry another one and has carried fewer than
  // smtp_reuse_max; else it says QUIT and goes. `sent`: its last mail
  // went. `reused`: it came from Take, and its count goes on.
  void GiveBack(std::unique_ptr<CSmtpClient> client, const platform::CutOff* cutOff, bool sent, bool reused,
                unsigned mails = 1);
  // Whether a session would be kept after its mail (the reuse limit not
  // reached by it): only then may the next mail's envelope go behind its
  // dot. `reused` as for GiveBack.
  bool MayCarryMore(bool reused) const { return reuse_.enabled && (reused ? mails_ : 0) + 1 < reuse_.maxMails; }
  // QUIT on a connection that has waited smtp_reuse_idle for a mail.
  void CloseIfIdle(Clock::time_point now = Clock::now());
  // QUIT on the kept connection, if any.
  void CloseAll();

 private:
  SmtpReuse reuse_;
  std::unique_ptr<CSmtpClient> client_;
  const platform::CutOff* cutOff_ = nullptr;
  unsigned mails_ = 0;          // carried by client_ so far
  bool lastFailed_ = false;     // client_'s last mail did not go
  Clock::time_point lastUse_{};
};

}  // namespace zel
