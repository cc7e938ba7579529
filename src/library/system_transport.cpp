// SPDX-License-Identifier: MIT

#include "library/system_transport.h"

#include <type_traits>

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
                                                    CMailJob& job, const SmtpOptions& options,
                                                    const platform::CutOff& cutOff) {
  SmtpTimings timings = timings_;
  timings.cutOff = &cutOff;
  return zel::DeliverJobViaSmtp(server, port, job, timings, options);
}

DeliveryOutcome CSystemTransport::DeliverComposedViaSmtp(const std::string& server, unsigned port,
                                                         ComposedMail& mail, const SmtpOptions& options,
                                                         const platform::CutOff& cutOff) {
  SmtpTimings timings = timings_;
  timings.cutOff = &cutOff;
  return zel::DeliverComposedViaSmtp(server, port, mail, timings, options);
}

CTransport& SystemTransport() {
  // Trivially destructible, so it is never torn down under a worker that is
  // still running at process exit.
  static_assert(std::is_trivially_destructible_v<CSystemTransport>);
  static constinit CSystemTransport transport;
  return transport;
}

}  // namespace zel
