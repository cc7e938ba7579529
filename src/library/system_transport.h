// SPDX-License-Identifier: MIT
// The real transports: SMTP sessions with the given time limits, and the
// process's one Simple MAPI binding. Trivially destructible, so that one
// can be a static that outlives every worker. Worker and host threads as
// CTransport says.
#pragma once

#include "mailer/transport.h"
#include "smtp/smtp_client.h"

namespace zel {

class CSystemTransport final : public CTransport {
 public:
  // Tests shorten the time limits.
  constexpr explicit CSystemTransport(SmtpTimings timings = {}) : timings_(timings) {}

  int LoadMapiLibrary(const std::string& path) override;
  DeliveryOutcome SendViaMapi(int serviceFlag, const std::string& profile,
                              const std::string& password, const std::string& to,
                              const std::string& subject, const std::string& body) override;
  DeliveryOutcome DeliverJobViaSmtp(const std::string& server, unsigned port, CMailJob& job,
                                    const SmtpOptions& options,
                                    const platform::CutOff& cutOff) override;
  DeliveryOutcome DeliverComposedViaSmtp(const std::string& server, unsigned port, ComposedMail& mail,
                                         const SmtpOptions& options,
                                         const platform::CutOff& cutOff) override;

 private:
  SmtpTimings timings_;
};

}  // namespace zel
