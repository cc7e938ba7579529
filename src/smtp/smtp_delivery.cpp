// SPDX-License-Identifier: MIT

#include "smtp/smtp_delivery.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "smtp/outgoing_message.h"
#include "smtp/smtp_client.h"
#include "smtp/smtp_connections.h"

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

// The outcome of the mail `client` just tried, taken before QUIT, whose
// reply would take the place of the mail's.
DeliveryOutcome OutcomeOf(CSmtpClient& client, bool sent) {
  DeliveryOutcome outcome;
  outcome.sent = sent;
  if (!outcome.sent) {
    outcome.failedStep = client.CurrentStep();
    const std::string& reply = client.LastReply().text;
    outcome.reply = reply.empty() ? client.lastError : reply;
    outcome.failureClass = client.LastFailureClass();
    if (outcome.failureClass == FailureClass::None) outcome.failureClass = FailureClass::Transient;
    outcome.dsn = EnhancedStatusCode(reply);
    outcome.faultyOption = client.FaultyOptionOf();
    outcome.hint = client.HintOf();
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
  return outcome;
}

int Send(CSmtpClient& client, COutgoingMessage& message, bool composed) {
  return composed ? client.SendComposed(&message) : client.SendMail(&message);
}

// A kept connection that failed before the server could have taken the
// mail text, without an answer or with the server's goodbye (421): it went
// away between two mails, and the mail goes on a new connection.
bool WentAwayBetweenMails(const CSmtpClient& client, const SmtpTimings& timings) {
  if (timings.cutOff != nullptr && timings.cutOff->Passed()) return false;
  // A text that went by BDAT with its MAIL may have been taken.
  if (client.LastFailureClass() == FailureClass::Unknown) return false;
  const DeliveryStep step = client.CurrentStep();
  if (step != DeliveryStep::Mail && step != DeliveryStep::Rcpt && step != DeliveryStep::Data) return false;
  // A refusal of this side's own (an address that cannot go) holds on any
  // connection.
  if (client.LastFailureClass() == FailureClass::Permanent && client.LastReply().code == 0) return false;
  return client.LastReply().code == 0 || client.LastReply().code == 421;
}

// One session for `message`, or the kept one of `connections` when there
// is one for this server: connect, send (composing first unless the header
// is there already), and the outcome, taken before QUIT.
// `next`: the message whose envelope may go behind this one's dot.
DeliveryOutcome RunSession(const std::string& server, unsigned port, COutgoingMessage& message,
                           bool composed, const SmtpTimings& timings, const SmtpOptions& options,
                           CSmtpConnections* connections, const COutgoingMessage* next = nullptr) {
  const auto behind = [&](CSmtpClient& client, bool reused) {
    if (next != nullptr && connections != nullptr && connections->MayCarryMore(reused) &&
        (timings.cutOff == nullptr || !timings.cutOff->Passed()))
      client.SendBehindDot(next);
  };
  const auto done = [&](std::unique_ptr<CSmtpClient> client, bool sent, bool reused) {
    if (connections != nullptr)
      connections->GiveBack(std::move(client), timings.cutOff, sent, reused);
    else
      client->Disconnect();
  };
  if (connections != nullptr) {
    if (std::unique_ptr<CSmtpClient> kept = connections->Take(server, port, timings.cutOff)) {
      behind(*kept, true);
      const bool sent = Send(*kept, message, composed) != 0;
      if (sent || !WentAwayBetweenMails(*kept, timings)) {
        DeliveryOutcome outcome = OutcomeOf(*kept, sent);
        outcome.reusedConnection = true;
        done(std::move(kept), sent, true);
        return outcome;
      }
      kept->CloseNow();
    }
  }
  DeliveryOutcome outcome;
  // A server that refuses a token gets one fresh token and one more try,
  // on a new connection: the refusal may be the token's age alone.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto client = std::make_unique<CSmtpClient>(server, port, timings, options.security);
    client->heloName = options.heloName;
    client->chunking = options.chunking.enabled;
    behind(*client, false);
    const bool sent = client->Connect() != 0 && Send(*client, message, composed) != 0;
    outcome = OutcomeOf(*client, sent);
    const bool again = !sent && client->TokenRefused();
    done(std::move(client), sent, false);
    if (!again) break;
  }
  return outcome;
}

// Past this a mail's own transfer outweighs a round trip, and its copy
// for the look ahead would cost more than the round trip saves.
constexpr std::size_t kBehindBodyLimit = 1024 * 1024;

// `next` as its own delivery will send it, from copies (the job stays
// whole in the queue): what its envelope needs known before it goes.
bool LookAhead(const CMailJob& next, const SmtpOptions& options, COutgoingMessage& message) {
  if (next.body.size() > kBehindBodyLimit) return false;
  message.from = next.from;
  message.subject = next.subject;
  message.body = next.body;
  message.charset = options.charset;
  message.heloName = options.heloName;
  message.AddRecipientList(next.to, RecipientKind::To);
  if (message.GetRecipientCount(RecipientKind::To) == 0) return false;
  if (next.composedHeader.empty())
    message.Compose();
  else
    message.header = next.composedHeader;
  return true;
}

// The job's mail, its strings moved in (the body moves rather than being
// copied, so a large mail is held once while it streams out; it goes back
// to the job afterwards for whoever keeps an undelivered mail).
void TakeJob(CMailJob& job, const SmtpOptions& options, COutgoingMessage& message) {
  message.from = std::move(job.from);
  message.subject = std::move(job.subject);
  message.body = std::move(job.body);
  message.charset = options.charset;
  message.heloName = options.heloName;
  // A list that fails part-way still goes to the entries read before.
  message.AddRecipientList(job.to, RecipientKind::To);
  if (!job.composedHeader.empty()) message.header = job.composedHeader;
}

// A job of a window: its mail, and its strings given back however the
// window ends.
struct WindowMail {
  explicit WindowMail(CMailJob& job) : giveBack(job, message) {}
  COutgoingMessage message;
  GiveBackOnExit<CMailJob> giveBack;
};

}  // namespace

DeliveryOutcome DeliverJobViaSmtp(const std::string& server, unsigned port, CMailJob& job,
                                  const SmtpTimings& timings, const SmtpOptions& options,
                                  CSmtpConnections* connections, const CMailJob* next) {
  COutgoingMessage message;
  const GiveBackOnExit<CMailJob> giveBack(job, message);
  TakeJob(job, options, message);
  const bool composed = !job.composedHeader.empty();
  COutgoingMessage nextMessage;
  const bool ahead = next != nullptr && connections != nullptr && LookAhead(*next, options, nextMessage);
  DeliveryOutcome outcome =
      RunSession(server, port, message, composed, timings, options, connections, ahead ? &nextMessage : nullptr);
  outcome.header = std::move(message.header);
  outcome.quotedPrintable = message.quotedPrintable;
  return outcome;
}

void DeliverJobsViaSmtp(const std::string& server, unsigned port, std::span<CMailJob* const> jobs,
                        const SmtpTimings& timings, const SmtpOptions& options, CSmtpConnections* connections,
                        std::vector<DeliveryOutcome>& outcomes) {
  const auto alone = [&] {
    outcomes.push_back(DeliverJobViaSmtp(server, port, *jobs[0], timings, options, connections,
                                         jobs.size() > 1 ? jobs[1] : nullptr));
  };
  const bool cutOff = timings.cutOff != nullptr && timings.cutOff->Passed();
  std::size_t count = connections != nullptr && options.chunking.enabled && !cutOff
                          ? std::min<std::size_t>(jobs.size(), connections->ChunkingRoom(server, port, timings.cutOff))
                          : 0;
  // A job that its own delivery refuses before it speaks to the server
  // (no recipient at all) ends the window, and goes alone.
  for (std::size_t i = 0; i < count; ++i) {
    COutgoingMessage probe;
    probe.AddRecipientList(jobs[i]->to, RecipientKind::To);
    if (probe.GetRecipientCount(RecipientKind::To) == 0) count = i;
  }
  if (count < 2) return alone();
  std::unique_ptr<CSmtpClient> client = connections->Take(server, port, timings.cutOff);
  if (!client) return alone();
  std::vector<std::unique_ptr<WindowMail>> mails;
  std::vector<COutgoingMessage*> messages;
  mails.reserve(count);
  messages.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    WindowMail& mail = *mails.emplace_back(std::make_unique<WindowMail>(*jobs[i]));
    TakeJob(*jobs[i], options, mail.message);
    if (jobs[i]->composedHeader.empty()) mail.message.Compose();
    messages.push_back(&mail.message);
  }
  // The connection kept may have gone away before the first mail: then
  // that one goes alone on a new connection, as any mail would.
  bool again = false;
  bool lastSent = false;
  const std::size_t first = outcomes.size();
  const std::size_t told = client->TransmitChunked(messages, options.chunking.window, [&](std::size_t i, bool sent) {
    if (i == 0 && !sent && WentAwayBetweenMails(*client, timings)) {
      again = true;
      return;
    }
    DeliveryOutcome& outcome = outcomes.emplace_back(OutcomeOf(*client, sent));
    outcome.reusedConnection = true;
    outcome.header = messages[i]->header;
    outcome.quotedPrintable = messages[i]->quotedPrintable;
    lastSent = sent;
  });
  if (again) {
    outcomes.resize(first);
    client->CloseNow();
    mails.clear();  // the jobs whole again
    return alone();
  }
  connections->GiveBack(std::move(client), timings.cutOff, lastSent, true, static_cast<unsigned>(told));
}

bool SplitComposed(std::string_view text, std::string& header, std::string& body) {
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  header.assign(text.substr(0, end + 4));
  body.assign(text.substr(end + 4));
  return true;
}

DeliveryOutcome DeliverComposedViaSmtp(const std::string& server, unsigned port, ComposedMail& mail,
                                       const SmtpTimings& timings, const SmtpOptions& options,
                                       CSmtpConnections* connections) {
  COutgoingMessage message;
  message.from = std::move(mail.from);
  message.header = std::move(mail.header);
  message.body = std::move(mail.body);
  for (const std::string& address : mail.recipients) message.AddRecipient(address, {}, RecipientKind::To);
  const GiveBackOnExit<ComposedMail> giveBack(mail, message);
  DeliveryOutcome outcome = RunSession(server, port, message, true, timings, options, connections);
  outcome.header = message.header;
  return outcome;
}

}  // namespace zel
