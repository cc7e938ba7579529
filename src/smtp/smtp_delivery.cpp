#include "smtp/smtp_delivery.h"

#include <utility>

#include "smtp/outgoing_message.h"
#include "smtp/smtp_client.h"

namespace zel {

void DeliverJobViaSmtp(const std::string& server, unsigned port, CMailJob& job,
                       const SmtpTimings& timings, const SmtpSecurity& security) {
  COutgoingMessage message;
  message.from = std::move(job.from);
  message.subject = std::move(job.subject);
  // The job is dropped after this call: its body moves rather than being
  // copied, so a large mail is held once while it streams out.
  message.body = std::move(job.body);
  // A list that fails part-way still goes to the entries read before.
  message.AddRecipientList(job.to, RecipientKind::To);
  CSmtpClient client(server, port, timings, security);
  if (client.Connect() != 0) {
    client.SendMail(&message);
    client.Disconnect();
  }
}

}  // namespace zel
