// SPDX-License-Identifier: MIT
// Mails the worker delivers between its queued ones: those a spool keeps
// after they failed for now, in this process or another. Made by the
// library object when the settings ask for a spool, shared with the
// report; the worker calls it on its own thread only.
#pragma once

#include <string>

#include "mailer/transport.h"
#include "platform/cut_off.h"

namespace zel {

class CRetries {
 public:
  virtual ~CRetries() = default;
  // Delivers at most one mail that is due for `server`:`port` (the
  // host's SMTP server; empty when it sends by none), oldest first,
  // through `transport`; false when none was due. Once `cutOff` has
  // passed, the delivery ends at its next step and the mail stays for a
  // later try.
  virtual bool DeliverOneDue(CTransport& transport, const std::string& server, unsigned port,
                             const platform::CutOff& cutOff) = 0;
};

}  // namespace zel
