// SPDX-License-Identifier: MIT
// The real transports: SMTP sessions with the given time limits and SMTP
// options, and the process's one Simple MAPI binding. Worker and host
// threads as CTransport says.
#pragma once

#include <memory>

#include "mailer/transport.h"
#include "smtp/smtp_client.h"
#include "smtp/smtp_connections.h"
#include "smtp/smtp_security.h"

namespace zel {

class CSystemTransport final : public CTransport {
 public:
  // Tests shorten the time limits.
  explicit CSystemTransport(SmtpTimings timings = {}, SmtpOptions options = {})
      : timings_(timings),
        options_(std::move(options)),
        connections_(options_.reuse.enabled ? std::make_unique<CSmtpConnections>(options_.reuse) : nullptr) {}

  const SmtpTimings& Timings() const { return timings_; }
  // Settings read late: the sessions from now on use `options`; a kept
  // connection is closed first. Worker thread, between deliveries.
  void UseOptions(SmtpOptions options);

  int LoadMapiLibrary(const std::string& path) override;
  DeliveryOutcome SendViaMapi(int serviceFlag, const std::string& profile,
                              const std::string& password, const std::string& to,
                              const std::string& subject, const std::string& body) override;
  DeliveryOutcome DeliverJobViaSmtp(const std::string& server, unsigned port, CMailJob& job,
                                    const platform::CutOff& cutOff, const CMailJob* next) override;
  void DeliverJobsViaSmtp(const std::string& server, unsigned port, std::span<CMailJob* const> jobs,
                          const platform::CutOff& cutOff, std::vector<DeliveryOutcome>& outcomes) override;
  DeliveryOutcome DeliverComposedViaSmtp(const std::string& server, unsigned port, ComposedMail& mail,
                                         const platform::CutOff& cutOff) override;
  void Idle() override;
  void CloseConnections() override;

 private:
  SmtpTimings timings_;
  SmtpOptions options_;
  // With smtp_reuse: the connection kept for the next mail.
  std::unique_ptr<CSmtpConnections> connections_;
};

// The real transports with the built-in time limits and no options: what
// the library object builds its mailer's transport from. Lives as long as
// the process.
CSystemTransport& SystemTransport();

}  // namespace zel
