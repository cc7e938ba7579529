// SPDX-License-Identifier: MIT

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
    text += '<' + r.address + '>';
  }
  return Field(text);
}

std::string Seconds(std::chrono::milliseconds took) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(took.count()) / 1000.0);
  return text;
}

// " class=... dsn=...": what the failure says of another try, and the
// server's enhanced status code when it gave one.
std::string ClassWords(FailureClass failureClass, const std::string& dsn) {
  std::string words = std::string(" class=") + ClassName(failureClass);
  if (!dsn.empty()) words += " dsn=" + Field(dsn);
  return words;
}

const char* ReasonName(DropReason reason) {
  switch (reason) {
    case DropReason::NoTransport: return "no-transport";
    case DropReason::ShutdownBound: return "shutdown-bound";
    case DropReason::AfterDone: return "after-done";
  }
  return "unknown";
}

// The failure's text, and the settings file's key that set the option it
// came from: the session knows the option, only the library its key.
std::string WithSettingsKey(const DeliveryOutcome& outcome) {
  switch (outcome.faultyOption) {
    case FaultyOption::None: break;
    case FaultyOption::Security: return outcome.reply + " (smtp_security)";
    case FaultyOption::CaFile: return outcome.reply + " (smtp_ca_file)";
    case FaultyOption::Fingerprint: return outcome.reply + " (smtp_tls_fingerprint)";
  }
  return outcome.reply;
}

}  // namespace

CLogAndDeadLetterReport::CLogAndDeadLetterReport(std::unique_ptr<CDeliveryLog> log,
                                                 std::unique_ptr<CDeadLetters> deadLetters, std::string charset,
                                                 std::string heloName)
    : log_(std::move(log)),
      deadLetters_(std::move(deadLetters)),
      charset_(std::move(charset)),
      heloName_(std::move(heloName)) {}

std::string CLogAndDeadLetterReport::Keep(const CMailJob& job, const std::vector<std::string>& failures,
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
  std::string why;
  std::string path;
  if (!header.empty()) {
    // Composed for the wire: the job has the body back as it went.
    path = deadLetters_->Keep(DeadLetterText(job.from, entries, failures, header, job.body), why);
  } else {
    // Stopped before the mail was made: made now, as it would have gone.
    COutgoingMessage message;
    message.from = job.from;
    message.subject = job.subject;
    message.body = job.body;
    message.charset = charset_;
    message.heloName = heloName_;
    message.toList = all;
    message.Compose();
    path = deadLetters_->Keep(DeadLetterText(job.from, entries, failures, message.header, message.body), why);
  }
  return path.empty() ? " not-kept=" + Quoted(why) : " kept=" + Field(path);
}

void CLogAndDeadLetterReport::Delivered(const DeliveryAttempt& attempt, const CMailJob& job,
                                        const DeliveryOutcome& outcome) {
  const std::string where = std::string("mode=") + attempt.mode +
                            (std::string_view(attempt.mode) == "mapi" ? " library=" : " server=") +
                            Field(attempt.destination) + " from=" + Field("<" + job.from + ">");
  std::vector<std::string> refusedAddresses, refusedFailures;
  for (const RefusedRecipient& r : outcome.refused) {
    const std::string words = std::string("step=") + StepName(r.step) + " rcpt=" + Field("<" + r.address + ">") +
                              " reply=" + Quoted(r.reply) + ClassWords(r.failureClass, r.dsn);
    if (log_) log_->Write("refused " + where + " " + words, true);
    refusedAddresses.push_back(r.address);
    refusedFailures.push_back(words);
  }
  std::string line = (outcome.sent ? "sent " : "failed ") + where + " to=" + Addresses(Recipients(job));
  if (!outcome.sent) {
    const std::string failure =
        std::string("step=") + StepName(outcome.failedStep) + " reply=" + Quoted(WithSettingsKey(outcome)) +
        ClassWords(outcome.failureClass, outcome.dsn);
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

void CLogAndDeadLetterReport::Dropped(const CMailJob& job, DropReason reason) {
  const std::string failure = std::string("dropped reason=") + ReasonName(reason);
  std::string line = failure + " from=" + Field("<" + job.from + ">") + " to=" + Addresses(Recipients(job));
  line += Keep(job, {failure}, {}, nullptr);
  if (log_) log_->Write(line, true);
}

}  // namespace zel
