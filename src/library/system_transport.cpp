// SPDX-License-Identifier: MIT

#include "library/system_transport.h"

#include "mapi/mapi_transport.h"
#include "smtp/smtp_delivery.h"

namespace zel {

// Passes each delivery on to the free function of the same name, with zel:: in front because the
// bare name would find the member itself. The SMTP paths add what this object holds: its time
// limits, its options and the connections kept between mails; the MAPI path uses none of these.
int CSystemTransport::LoadMapiLibrary(const std::string& path) { return zel::LoadMapiLibrary(path); }

DeliveryOutcome CSystemTransport::SendViaMapi(int serviceFlag, const std::string& profile,
                                              const std::string& password, const std::string& to,
                                              const std::string& subject, const std::string& body) {
  DeliveryOutcome outcome;
  zel::SendViaMapi(serviceFlag, profile, password, to, subject, body, &outcome);
  return outcome;
}

DeliveryOutcome CSystemTransport::DeliverJobViaSmtp(const std::string& server, unsigned port,
                                                    CMailJob& job, const platform::CutOff& cutOff,
                                                    const CMailJob* next) {
  SmtpTimings timings = timings_;
  timings.cutOff = &cutOff;
  return zel::DeliverJobViaSmtp(server, port, job, timings, options_, connections_.get(), next);
}

void CSystemTransport::DeliverJobsViaSmtp(const std::string& server, unsigned port,
                                          std::span<CMailJob* const> jobs, const platform::CutOff& cutOff,
                                          std::vector<DeliveryOutcome>& outcomes) {
  SmtpTimings timings = timings_;
  timings.cutOff = &cutOff;
  zel::DeliverJobsViaSmtp(server, port, jobs, timings, options_, connections_.get(), outcomes);
}

DeliveryOutcome CSystemTransport::DeliverComposedViaSmtp(const std::string& server, unsigned port,
                                                         ComposedMail& mail, const platform::CutOff& cutOff) {
  SmtpTimings timings = timings_;
  timings.cutOff = &cutOff;
  return zel::DeliverComposedViaSmtp(server, port, mail, timings, options_, connections_.get());
}

void CSystemTransport::UseOptions(SmtpOptions options) {
  if (connections_) connections_->CloseAll();
  options_ = std::move(options);
  connections_ = options_.reuse.enabled ? std::make_unique<CSmtpConnections>(options_.reuse) : nullptr;
}

void CSystemTransport::Idle() {
  // Null when reuse is not enabled in the options, so there is nothing to close.
  if (connections_) connections_->CloseIfIdle();
}

void CSystemTransport::CloseConnections() {
  if (connections_) connections_->CloseAll();
}

CSystemTransport& SystemTransport() {
  // Only read as StartMailer builds a mailer's own transport from it: no
  // worker uses it, so it may go with the module.
  static CSystemTransport transport;
  return transport;
}

}  // namespace zel
