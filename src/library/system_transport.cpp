#include "mailer/transport.h"

#include <type_traits>

#include "mapi/mapi_transport.h"
#include "smtp/smtp_delivery.h"

namespace zel {
namespace {

class SystemTransportImpl final : public CTransport {
 public:
  int LoadMapiLibrary(const std::string& path) override { return zel::LoadMapiLibrary(path); }
  unsigned SendViaMapi(int serviceFlag, const std::string& profile, const std::string& password,
                       const std::string& to, const std::string& subject,
                       const std::string& body) override {
    return zel::SendViaMapi(serviceFlag, profile, password, to, subject, body);
  }
  void DeliverJobViaSmtp(const std::string& server, unsigned port, CMailJob& job,
                         const platform::CutOff& cutOff) override {
    SmtpTimings timings;
    timings.cutOff = &cutOff;
    zel::DeliverJobViaSmtp(server, port, job, timings);
  }
};

}  // namespace

CTransport& SystemTransport() {
  // Trivially destructible, so it is never torn down under a worker that is
  // still running at process exit.
  static_assert(std::is_trivially_destructible_v<SystemTransportImpl>);
  static constinit SystemTransportImpl transport;
  return transport;
}

}  // namespace zel
