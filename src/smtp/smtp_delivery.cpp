// SPDX-License-Identifier: MIT

#include "smtp/smtp_delivery.h"

#include <utility>

#include "smtp/outgoing_message.h"
#include "smtp/smtp_client.h"

namespace zel {
namespace {

void GiveBack(CMailJob& job, COutgoingMessage& message) {
  job.from = std::move(message.from);
  job.subject = std::move(message.subject);
  job.body = std::move(message.body);
}
void GiveBack(ComposedMail& mail, COutgoingMessage& message) {
  mail.from = std::move(message.from);
  mail.header = message.header;  // the outcome's copy stays with the message
  mail.body = std::move(message.body);
}

// Gives the job (or composed mail) back the strings the message took from
// it, however the delivery ends (a throw included), so that a mail kept
// afterwards is whole.
template <typename Source>
class GiveBackOnExit {
 public:
  GiveBackOnExit(Source& source, COutgoingMessage& message) : source_(source), message_(message) {}
  ~GiveBackOnExit() { GiveBack(source_, message_); }
  GiveBackOnExit(const GiveBackOnExit&) = delete;
  GiveBackOnExit& operator=(const GiveBackOnExit&) = delete;

 private:
  Source& source_;
  COutgoingMessage& message_;
};

// One session for `message`: connect, send (composing first unless the
// header is there already), and the outcome, taken before QUIT.
DeliveryOutcome RunSession(const std::string& server, unsigned port, COutgoingMessage& message,
                           bool composed, const SmtpTimings& timings, const SmtpOptions& options) {
  DeliveryOutcome outcome;
  // A server that refuses a token gets one fresh token and one more try,
  // on a new connection: the refusal may be the token's age alone.
  for (int attempt = 0; attempt < 2; ++attempt) {
    outcome = {};
    CSmtpClient client(server, port, timings, options.security);
    client.heloName = options.heloName;
    if (client.Connect() != 0)
      outcome.sent = (composed ? client.SendComposed(&message) : client.SendMail(&message)) != 0;
    // Taken before QUIT, whose reply would take their place.
    if (!outcome.sent) {
      outcome.failedStep = client.CurrentStep();
      const std::string& reply = client.LastReply().text;
      outcome.reply = reply.empty() ? client.lastError : reply;
      outcome.failureClass = client.LastFailureClass();
      if (outcome.failureClass == FailureClass::None) outcome.failureClass = FailureClass::Transient;
      outcome.dsn = EnhancedStatusCode(reply);
      outcome.faultyOption = client.FaultyOptionOf();
      outcome.detail = client.FailureDetail();
    } else {
      outcome.finalReply = client.LastReply().text;
    }
    outcome.address = client.PeerAddress();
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
  return outcome;
}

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
  const GiveBackOnExit<CMailJob> giveBack(job, message);
  message.charset = options.charset;
  message.heloName = options.heloName;
  // A list that fails part-way still goes to the entries read before.
  message.AddRecipientList(job.to, RecipientKind::To);
  const bool composed = !job.composedHeader.empty();
  if (composed) message.header = job.composedHeader;
  DeliveryOutcome outcome = RunSession(server, port, message, composed, timings, options);
  outcome.header = std::move(message.header);
  outcome.quotedPrintable = message.quotedPrintable;
  return outcome;
}

bool SplitComposed(std::string_view text, std::string& header, std::string& body) {
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  header.assign(text.substr(0, end + 4));
  body.assign(text.substr(end + 4));
  return true;
}

DeliveryOutcome DeliverComposedViaSmtp(const std::string& server, unsigned port, ComposedMail& mail,
                                       const SmtpTimings& timings, const SmtpOptions& options) {
  COutgoingMessage message;
  message.from = std::move(mail.from);
  message.header = std::move(mail.header);
  message.body = std::move(mail.body);
  for (const std::string& address : mail.recipients) message.AddRecipient(address, {}, RecipientKind::To);
  const GiveBackOnExit<ComposedMail> giveBack(mail, message);
  DeliveryOutcome outcome = RunSession(server, port, message, true, timings, options);
  outcome.header = message.header;
  return outcome;
}

}  // namespace zel
