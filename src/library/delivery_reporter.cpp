// SPDX-License-Identifier: MIT

#include "library/delivery_reporter.h"

#include <algorithm>
#include <cstdio>

#include "smtp/outgoing_message.h"
#include "smtp/quoted_printable.h"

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


const char* ReasonName(DropReason reason) {
  switch (reason) {
    case DropReason::NoTransport: return "no-transport";
    case DropReason::ShutdownBound: return "shutdown-bound";
    case DropReason::AfterDone: return "after-done";
  }
  return "unknown";
}

}  // namespace

CLogAndDeadLetterReport::CLogAndDeadLetterReport(std::shared_ptr<CDeliveryLog> log,
                                                 std::shared_ptr<CDeadLetters> deadLetters, std::string charset,
                                                 std::string heloName, std::shared_ptr<CSpool> spool,
                                                 std::unique_ptr<COutcomeChannel> outcomes)
    : log_(std::move(log)),
      deadLetters_(std::move(deadLetters)),
      charset_(std::move(charset)),
      heloName_(std::move(heloName)),
      spool_(std::move(spool)),
      outcomes_(std::move(outcomes)) {}

std::string CLogAndDeadLetterReport::Keep(const CMailJob& job, const std::vector<std::string>& failures,
                                          const std::string& header, bool quotedPrintable,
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
    // Composed for the wire: the body is kept as it went.
    path = deadLetters_->Keep(
        DeadLetterText(job.from, entries, failures, header,
                       quotedPrintable ? EncodeQuotedPrintable(job.body) : job.body),
        why);
  } else {
    // Stopped before the mail was made: made now, as it would have gone.
    COutgoingMessage message;
    message.from = job.from;
    message.subject = job.subject;
    message.body = job.body;  // BuildHeader looks at its lines
    message.charset = charset_;
    message.heloName = heloName_;
    message.toList = all;
    message.Compose();
    path = deadLetters_->Keep(
        DeadLetterText(job.from, entries, failures, message.header,
                       message.quotedPrintable ? EncodeQuotedPrintable(job.body) : job.body),
        why);
  }
  return path.empty() ? " not-kept=" + Quoted(why) : " kept=" + Field(path);
}

void CLogAndDeadLetterReport::Delivered(const DeliveryAttempt& attempt, const CMailJob& job,
                                        const DeliveryOutcome& outcome) {
  // A MAPI library sends as its own sender (the job's is not passed to
  // it), so a MAPI line names none rather than one that was not used.
  const bool mapi = std::string_view(attempt.mode) == "mapi";
  const std::string where = std::string("mode=") + attempt.mode + (mapi ? " library=" : " server=") +
                            Field(attempt.destination) +
                            (mapi ? std::string() : " from=" + Field("<" + job.from + ">"));
  std::vector<std::string> refusedAddresses, refusedFailures;
  for (const RefusedRecipient& r : outcome.refused) {
    const std::string words = RefusedWords(r);
    if (log_) log_->Write("refused " + where + " " + words, true);
    if (outcomes_) outcomes_->Write("refused", job.number, " " + words);
    refusedAddresses.push_back(r.address);
    refusedFailures.push_back(words);
  }
  // A sent line names the recipients that took the mail; the refused ones
  // have their lines above.
  std::vector<RecipientEntry> recipients = Recipients(job);
  if (outcome.sent)
    std::erase_if(recipients, [&](const RecipientEntry& r) {
      return std::find(refusedAddresses.begin(), refusedAddresses.end(), r.address) != refusedAddresses.end();
    });
  const char* event = outcome.sent ? "sent" : "failed";
  std::string line = event + (" " + where);
  const bool spooled = spool_ && std::string_view(attempt.mode) == "smtp" &&
                       (!outcome.sent || !outcome.refused.empty() || !job.spoolEntry.empty());
  // A spooled mail that went another way leaves the spool.
  if (spool_ && std::string_view(attempt.mode) != "smtp" && !job.spoolEntry.empty()) spool_->Forget(job);
  // What the host's channel hears: the recipients, the failure and where
  // the mail went.
  std::string words = " to=" + Addresses(recipients);
  if (!outcome.sent) words += " " + FailureWords(outcome);
  if (spooled) {
    words += spool_->Settle(attempt, job, outcome);
  } else if (!outcome.sent) {
    words += Keep(job, {FailureWords(outcome)}, outcome.header, outcome.quotedPrintable, nullptr);
  } else if (!outcome.refused.empty()) {
    words += Keep(job, refusedFailures, outcome.header, outcome.quotedPrintable, &refusedAddresses);
  }
  line += words;
  // The facts beside the reply, and for a mail that went the server's
  // answer to it, which names its queue id; the host hears why, and what
  // to change, too.
  std::string why = !outcome.sent && !outcome.detail.empty() ? " why=" + Quoted(outcome.detail) : "";
  const std::string hint = HintText(outcome);
  if (!hint.empty()) why += " hint=" + Quoted(hint);
  if (outcomes_) outcomes_->Write(event, job.number, words + why);
  line += why;
  if (outcome.sent && !outcome.finalReply.empty()) line += " reply=" + Quoted(outcome.finalReply);
  if (!outcome.address.empty()) line += " address=" + Field(outcome.address);
  if (outcome.reusedConnection) line += " conn=reused";
  // Never the password, nor the bytes of the AUTH exchange: only how.
  if (!outcome.security.empty()) line += " security=" + Quoted(outcome.security);
  if (!outcome.authMechanism.empty()) line += " auth=" + outcome.authMechanism;
  if (!outcome.tokenOrigin.empty()) line += " token=" + outcome.tokenOrigin;
  if (!outcome.oauthError.empty()) line += " oauth_error=" + Quoted(outcome.oauthError);
  if (!outcome.tokenNote.empty()) line += " token_note=" + Quoted(outcome.tokenNote);
  line += " seconds=" + SecondsText(attempt.took);
  if (log_) log_->Write(line, !outcome.sent || !outcome.refused.empty());
}

void CLogAndDeadLetterReport::Dropped(const CMailJob& job, DropReason reason) {
  const std::string failure = std::string("dropped reason=") + ReasonName(reason);
  const std::string to = " to=" + Addresses(Recipients(job));
  std::string line = failure + " from=" + Field("<" + job.from + ">") + to;
  // A spooled mail stays in the spool, for whichever process comes next.
  const std::string kept =
      spool_ && !job.spoolEntry.empty() ? spool_->Dropped(job) : Keep(job, {failure}, {}, false, nullptr);
  if (log_) log_->Write(line + kept, true);
  if (outcomes_) outcomes_->Write("dropped", job.number, std::string(" reason=") + ReasonName(reason) + to + kept);
}

}  // namespace zel
