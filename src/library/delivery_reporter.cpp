#include "library/delivery_reporter.h"

#include <algorithm>
#include <cstdio>

#include "smtp/outgoing_message.h"

namespace zel {
namespace {

// The envelope of a job as the SMTP transport reads it.
std::vector<RecipientEntry> Recipients(const CMailJob& job) {
  COutgoingMessage message;
  message.AddRecipientList(job.to, RecipientKind::To);
  return message.toList;
}

std::string Addresses(const std::vector<RecipientEntry>& recipients) {
  std::string text;
  for (const RecipientEntry& r : recipients) {
    if (!text.empty()) text += ',';
    text += '<' + Escaped(r.address) + '>';
  }
  return text;
}

std::string Seconds(std::chrono::milliseconds took) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(took.count()) / 1000.0);
  return text;
}

const char* ReasonName(DropReason reason) {
  switch (reason) {
    case DropReason::NoTransport: return "no-transport";
    case DropReason::ShutdownBound: return "shutdown-bound";
    case DropReason::AfterDone: return "after-done";
  }
  return "unknown";
}

}  // namespace

CDeliveryReporter::CDeliveryReporter(std::unique_ptr<CDeliveryLog> log,
                                     std::unique_ptr<CDeadLetters> deadLetters, std::string charset)
    : log_(std::move(log)), deadLetters_(std::move(deadLetters)), charset_(std::move(charset)) {}

std::string CDeliveryReporter::Keep(const CMailJob& job, const std::vector<std::string>& failures,
                                    const std::string& header,
                                    const std::vector<std::string>* onlyTo) {
  if (!deadLetters_) return {};
  const std::vector<RecipientEntry> all = Recipients(job);
  std::vector<std::string> entries;
  for (const RecipientEntry& r : all) {
    if (onlyTo != nullptr && std::find(onlyTo->begin(), onlyTo->end(), r.address) == onlyTo->end())
      continue;
    entries.push_back(WithoutLineBreaks(r.name) + "<" + WithoutLineBreaks(r.address) + ">");
  }
  std::string composed = header;
  if (composed.empty()) {
    // Stopped before the header was made: made now, as it would have gone.
    COutgoingMessage message;
    message.from = job.from;
    message.subject = job.subject;
    message.charset = charset_;
    message.toList = all;
    message.Compose();
    composed = std::move(message.header);
  }
  std::string why;
  const std::string path =
      deadLetters_->Keep(DeadLetterText(job.from, entries, failures, composed, job.body), why);
  return path.empty() ? " not-kept=" + Quoted(why) : " kept=" + Escaped(path);
}

void CDeliveryReporter::Delivered(const DeliveryAttempt& attempt, const CMailJob& job,
                                  const DeliveryOutcome& outcome) {
  const std::string where = std::string("mode=") + attempt.mode +
                            (std::string_view(attempt.mode) == "mapi" ? " library=" : " server=") +
                            Escaped(attempt.destination) + " from=<" + Escaped(job.from) + ">";
  std::vector<std::string> refusedAddresses, refusedFailures;
  for (const RefusedRecipient& r : outcome.refused) {
    const std::string words = "step=RCPT rcpt=<" + Escaped(r.address) + "> reply=" + Quoted(r.reply);
    if (log_) log_->Write("refused " + where + " " + words, true);
    refusedAddresses.push_back(r.address);
    refusedFailures.push_back(words);
  }
  std::string line = (outcome.sent ? "sent " : "failed ") + where + " to=" + Addresses(Recipients(job));
  if (!outcome.sent) {
    const std::string failure =
        std::string("step=") + StepName(outcome.failedStep) + " reply=" + Quoted(outcome.reply);
    line += " " + failure;
    line += Keep(job, {failure}, outcome.header, nullptr);
  } else if (!outcome.refused.empty()) {
    line += Keep(job, refusedFailures, outcome.header, &refusedAddresses);
  }
  // Never the password, nor the bytes of the AUTH exchange: only how.
  if (!outcome.security.empty()) line += " security=" + Quoted(outcome.security);
  if (!outcome.authMechanism.empty()) line += " auth=" + outcome.authMechanism;
  if (!outcome.tokenOrigin.empty()) line += " token=" + outcome.tokenOrigin;
  if (!outcome.oauthError.empty()) line += " oauth_error=" + Quoted(outcome.oauthError);
  if (!outcome.tokenNote.empty()) line += " token_note=" + Quoted(outcome.tokenNote);
  // Microsoft's answer once a tenant has turned Basic authentication off.
  if (!outcome.sent && outcome.failedStep == DeliveryStep::Auth &&
      outcome.reply.find("5.7.30") != std::string::npos)
    line += " hint=" + Quoted("the server wants OAuth: set smtp_auth and oauth_token_url or oauth_token_command");
  line += " seconds=" + Seconds(attempt.took);
  if (log_) log_->Write(line, !outcome.sent || !outcome.refused.empty());
}

void CDeliveryReporter::Dropped(const CMailJob& job, DropReason reason) {
  const std::string failure = std::string("dropped reason=") + ReasonName(reason);
  std::string line = failure + " from=<" + Escaped(job.from) + "> to=" + Addresses(Recipients(job));
  line += Keep(job, {failure}, {}, nullptr);
  if (log_) log_->Write(line, true);
}

}  // namespace zel
