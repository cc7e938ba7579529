// SPDX-License-Identifier: MIT

#include "library/delivery_reporter.h"

#include <algorithm>
#include <cstdio>

#include "library/delivery_line.h"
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

CLogAndDeadLetterReport::CLogAndDeadLetterReport(std::shared_ptr<CDeliveryLog> log,
                                                 std::shared_ptr<CDeadLetters> deadLetters, std::string charset,
                                                 std::string heloName, std::shared_ptr<CSpool> spool,
                                                 std::unique_ptr<COutcomeChannel> outcomes)
    : log_(std::move(log)),
      deadLetters_(std::move(deadLetters)),
      keeping_{std::move(charset), std::move(heloName)},
      spool_(std::move(spool)),
      outcomes_(std::move(outcomes)) {}

std::string CLogAndDeadLetterReport::Keep(const CMailJob& job, const std::vector<std::string>& failures,
                                          const std::string& header, bool quotedPrintable,
                                          const std::vector<std::string>* onlyTo) {
  if (!deadLetters_) return {};
  KeptRecord record = KeptRecordOf(job, header, quotedPrintable, keeping_);
  if (onlyTo != nullptr)
    std::erase_if(record.to, [&](const std::string& entry) {
      return std::find(onlyTo->begin(), onlyTo->end(), EntryAddress(entry)) == onlyTo->end();
    });
  record.history = failures;
  std::string why;
  const std::string path = deadLetters_->Keep(RecordText(record), why);
  return path.empty() ? " not-kept=" + Quoted(why) : " kept=" + Field(path);
}

void CLogAndDeadLetterReport::Delivered(const DeliveryAttempt& attempt, const CMailJob& job,
                                        const DeliveryOutcome& outcome) {
  // A MAPI library sends as its own sender (the job's is not passed to
  // it), so a MAPI line names none rather than one that was not used.
  const bool mapi = std::string_view(attempt.mode) == "mapi";
  const std::string where = mapi ? "mode=mapi library=" + Field(attempt.destination)
                                 : SmtpWhere(attempt.destination, job.from);
  std::vector<std::string> refusedAddresses, refusedFailures;
  for (const RefusedRecipient& r : outcome.refused) {
    const std::string words = RefusedWords(r);
    if (log_) log_->Write(RefusedLine(where, r), true);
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
  const bool spooled = spool_ && std::string_view(attempt.mode) == "smtp" &&
                       (!outcome.sent || !outcome.refused.empty() || !job.spoolEntry.empty());
  // A spooled mail that went another way leaves the spool.
  if (spool_ && std::string_view(attempt.mode) != "smtp" && !job.spoolEntry.empty()) spool_->Forget(job);
  // What the host's channel hears: the recipients, the failure and where
  // the mail went.
  std::string words = RecipientsAndFailure(outcome, Addresses(recipients));
  if (spooled) {
    words += spool_->Settle(attempt, job, outcome);
  } else if (!outcome.sent) {
    words += Keep(job, {FailureWords(outcome)}, outcome.header, outcome.quotedPrintable, nullptr);
  } else if (!outcome.refused.empty()) {
    words += Keep(job, refusedFailures, outcome.header, outcome.quotedPrintable, &refusedAddresses);
  }
  // The host hears why, and what to change, as the log does.
  if (outcomes_) outcomes_->Write(event, job.number, words + WhyAndHint(outcome));
  if (log_) log_->Write(DeliveryLine(outcome, where, words, attempt.took), !outcome.sent || !outcome.refused.empty());
}

void CLogAndDeadLetterReport::Dropped(const CMailJob& job, DropReason reason) {
  const std::string failure = std::string("dropped reason=") + ReasonName(reason);
  const std::string to = " to=" + Field(Addresses(Recipients(job)));
  std::string line = failure + " from=" + Field("<" + job.from + ">") + to;
  // A spooled mail stays in the spool, for whichever process comes next.
  const std::string kept =
      spool_ && !job.spoolEntry.empty() ? spool_->Dropped(job) : Keep(job, {failure}, {}, false, nullptr);
  if (log_) log_->Write(line + kept, true);
  if (outcomes_) outcomes_->Write("dropped", job.number, std::string(" reason=") + ReasonName(reason) + to + kept);
}

}  // namespace zel
