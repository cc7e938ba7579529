// SPDX-License-Identifier: MIT

#include "smtp/smtp_delivery.h"

#include <utility>

#include "smtp/outgoing_message.h"
#include "smtp/smtp_client.h"

namespace zel {
namespace {

// Gives the job back the strings the message took from it, however the
// delivery ends (a throw included), so that a mail kept afterwards is whole.
class GiveBackOnExit {
 public:
  GiveBackOnExit(CMailJob& job, COutgoingMessage& message) : job_(job), message_(message) {}
  ~GiveBackOnExit() {
    job_.from = std::move(message_.from);
    job_.subject = std::move(message_.subject);
    job_.body = std::move(message_.body);
  }
  GiveBackOnExit(const GiveBackOnExit&) = delete;
  GiveBackOnExit& operator=(const GiveBackOnExit&) = delete;

 private:
  CMailJob& job_;
  COutgoingMessage& message_;
};

}  // namespace

DeliveryOutcome DeliverJobViaSmtp(const std::string& server, unsigned port, CMailJob& job,
                                  const SmtpTimings& timings, const SmtpOptions& options) {
  COutgoingMessage message;
  message.from = std::move(job.from);
  message.subject = std::move(job.subject);
  // The body moves rather than being copied, so a large mail is held once
  // while it streams out; it goes back to the job afterwards for whoever
  // keeps an undelivered mail.
  message.body = std::move(job.body);
  const GiveBackOnExit giveBack(job, message);
  message.charset = options.charset;
  message.heloName = options.heloName;
  // A list that fails part-way still goes to the entries read before.
  message.AddRecipientList(job.to, RecipientKind::To);
  DeliveryOutcome outcome;
  // A server that refuses a token gets one fresh token and one more try,
  // on a new connection: the refusal may be the token's age alone.
  for (int attempt = 0; attempt < 2; ++attempt) {
    outcome = {};
    CSmtpClient client(server, port, timings, options.security);
    client.heloName = options.heloName;
    if (client.Connect() != 0) outcome.sent = client.SendMail(&message) != 0;
    // Taken before QUIT, whose reply would take their place.
    if (!outcome.sent) {
      outcome.failedStep = client.CurrentStep();
      const std::string& reply = client.LastReply().text;
      outcome.reply = reply.empty() ? client.lastError : reply;
      outcome.failureClass = client.LastFailureClass();
      if (outcome.failureClass == FailureClass::None) outcome.failureClass = FailureClass::Transient;
      outcome.dsn = EnhancedStatusCode(reply);
      outcome.faultyOption = client.FaultyOptionOf();
    }
    outcome.refused = std::move(client.refusedRecipients);
    // Known once connected, and secured where that was asked for.
    if (client.CurrentStep() != DeliveryStep::Connect && client.CurrentStep() != DeliveryStep::Tls) {
      outcome.security = client.SecurityUsed();
      outcome.authMechanism = client.AuthMechanism();
      outcome.tokenOrigin = client.TokenOrigin();
      outcome.oauthError = client.OAuthError();
      outcome.tokenNote = client.TokenNote();
    }
    client.Disconnect();
    if (outcome.sent || !client.TokenRefused()) break;
  }
  outcome.header = std::move(message.header);
  return outcome;
}

}  // namespace zel
