// SPDX-License-Identifier: MIT

#include "library/system_transport.h"

#include "mapi/mapi_transport.h"
#include "smtp/smtp_delivery.h"

namespace zel {

int CSystemTransport::LoadMapiLibrary(const std::string& path) { return zel::LoadMapiLibrary(path); }

DeliveryOutcome CSystemTransport::SendViaMapi(int serviceFlag, const std::string& profile,
                                              const std::string& password, const std::string& to,
                                              const std::string& subject, const std::string& body) {
  DeliveryOutcome outcome;
  zel::SendViaMapi(serviceFlag, profile, password, to, subject, body, &outcome);
  return outcome;
}

DeliveryOutcome CSystemTransport::DeliverJobViaSmtp(const std::string& server, unsigned port,
                                                    CMailJob& job, const platform::CutOff& cutOff) {
  SmtpTimings timings = timings_;
  timings.cutOff = &cutOff;
  return zel::DeliverJobViaSmtp(server, port, job, timings, options_);
}

DeliveryOutcome CSystemTransport::DeliverComposedViaSmtp(const std::string& server, unsigned port,
                                                         ComposedMail& mail, const platform::CutOff& cutOff) {
  SmtpTimings timings = timings_;
  timings.cutOff = &cutOff;
  return zel::DeliverComposedViaSmtp(server, port, mail, timings, options_);
}

CSystemTransport& SystemTransport() {
  // Never destroyed, so it is never torn down under a host thread still
  // starting a mailer at process exit.
  static CSystemTransport* const transport = new CSystemTransport;
  return *transport;
}

}  // namespace zel
