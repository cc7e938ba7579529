// SPDX-License-Identifier: MIT
// The library's CDeliveryReport: writes each mail's outcome to the
// delivery log and to the host's outcome channel, and keeps undelivered
// mails in the dead-letter folder, whichever of these were turned on. Owned by the mailer; any
// thread may call.
#pragma once

#include <memory>
#include <string>

#include "library/dead_letter.h"
#include "library/delivery_log.h"
#include "library/outcome_channel.h"
#include "library/spool.h"
#include "mailer/delivery_report.h"
#include "record/keeping.h"

namespace zel {

class CLogAndDeadLetterReport final : public CDeliveryReport {
 public:
  // Any may be null. `charset` and `heloName` (the settings') compose
  // the header of a mail kept before it was composed for the wire. With a
  // spool, a mail that failed for now goes there instead.
  CLogAndDeadLetterReport(std::shared_ptr<CDeliveryLog> log, std::shared_ptr<CDeadLetters> deadLetters,
                          std::string charset, std::string heloName, std::shared_ptr<CSpool> spool = nullptr,
                          std::unique_ptr<COutcomeChannel> outcomes = nullptr);

  void Delivered(const DeliveryAttempt& attempt, const CMailJob& job,
                 const DeliveryOutcome& outcome) override;
  void Dropped(const CMailJob& job, DropReason reason) override;

 private:
  // Keeps the mail for the addresses in `onlyTo` (all when it is null) and
  // says where in the words it returns (" kept=PATH", or " not-kept=WHY",
  // or nothing). `header` is the one composed for the wire, if any, and
  // `quotedPrintable` what it said of the body.
  std::string Keep(const CMailJob& job, const std::vector<std::string>& failures,
                   const std::string& header, bool quotedPrintable,
                   const std::vector<std::string>* onlyTo);

  std::shared_ptr<CDeliveryLog> log_;
  std::shared_ptr<CDeadLetters> deadLetters_;
  const KeepingOptions keeping_;
  std::shared_ptr<CSpool> spool_;
  std::unique_ptr<COutcomeChannel> outcomes_;
};

}  // namespace zel
