// SPDX-License-Identifier: MIT
// The spool: mails that failed for now (with `spool = all`, every mail from
// the moment it is queued), one file each in spool_dir, tried again by the
// worker of whichever process with the same spool_dir claims them when they
// are due. Shared by the library object (host threads, `spool = all`), the
// report and the worker (worker thread); see spool.cpp for who holds what.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "library/dead_letter.h"
#include "library/delivery_log.h"
#include "library/settings.h"
#include "mailer/delivery_report.h"
#include "mailer/retries.h"
#include "platform/private_files.h"

namespace zel {

// One spooled mail. The file holds the dead-letter folder's envelope and
// failure lines, the spool's own lines, and the mail as it was composed
// for its first try, which every later try sends again byte for byte.
struct SpoolEntry {
  std::string from;                  // envelope sender, without <>
  std::vector<std::string> to;       // "Name <address>" or "<address>": only those still due
  std::string server;                // where it was sent, and every retry goes
  unsigned port = 25;
  std::string security;              // the smtp_security it went with: none, starttls or tls
  std::int64_t queued = 0;           // seconds since the epoch
  std::int64_t next = 0;             // its next try
  unsigned attempts = 0;
  std::vector<std::string> history;  // one failure line per try, oldest first
  std::string header;                // as composed, ending in its empty line
  std::string body;                  // CRLF line ends, not dot-stuffed
};

inline constexpr std::string_view kSpoolSuffix = ".mail";
inline constexpr std::string_view kSpoolBadFolder = "bad";

std::string SpoolEntryText(const SpoolEntry& entry);
// false, with `why`, for a text that is not a whole entry (a field missing
// or wrong, the mail cut short).
bool ParseSpoolEntry(std::string_view text, SpoolEntry& entry, std::string& why);
// The smtp_security word of `mode`.
const char* SecurityWord(SmtpSecurity::Mode mode);
// The address inside an entry's <>.
std::string EntryAddress(std::string_view entry);

class CSpool final : public CRetries {
 public:
  // `security` is this process's smtp_security: it retries only entries
  // that went with the same. Log and dead letters may be null.
  // `charset` and `heloName` (the settings') compose a mail that failed
  // before it was composed for the wire.
  CSpool(SpoolSettings settings, SmtpSecurity::Mode security, std::string charset, std::string heloName,
         std::shared_ptr<CDeliveryLog> log, std::shared_ptr<CDeadLetters> deadLetters);
  ~CSpool() override;

  const SpoolSettings& Settings() const { return settings_; }

  // Host threads, `spool = all`: composes the job now and writes it down
  // before it is queued, claimed by this process until the worker is done
  // with it; the job then carries its composed header and entry name.
  // false (and a log line) when it cannot be written: the job is queued as
  // it is, and kept as today should it fail.
  bool Accept(CMailJob& job, const std::string& server, unsigned port);

  // Worker thread: a queued job's SMTP delivery ended. Writes down what is
  // due again and keeps what was refused for good in the dead letters;
  // the words for the outcome line.
  std::string Settle(const DeliveryAttempt& attempt, const CMailJob& job, const DeliveryOutcome& outcome);
  // A job with an entry, dropped unsent: the entry stays, free for any
  // process to send. The words for the dropped line.
  std::string Dropped(const CMailJob& job);
  // A job with an entry, delivered another way (MAPI): the entry goes.
  void Forget(const CMailJob& job);

  // Worker thread.
  bool DeliverOneDue(CTransport& transport, const platform::CutOff& cutOff) override;
  // Tries every entry once, now, due or not (zelmail-send --flush); `each`
  // hears the outcome of every delivery made. One thread.
  void Flush(CTransport& transport, const platform::CutOff& cutOff,
             const std::function<void(const DeliveryOutcome&)>& each);

 private:
  struct Due {
    std::int64_t next = 0;  // when to look again; 0: now
  };
  // After a try of `entry` (its `to` the recipients tried) ended with
  // `outcome`: the entry rewritten for those still due (or removed), those
  // refused for good kept as dead letters. The words for the log.
  std::string Conclude(SpoolEntry& entry, const DeliveryOutcome& outcome, platform::ClaimedFile& claim);
  // Moves a claimed entry past its give-up time to the dead letters.
  void GiveUp(SpoolEntry& entry, platform::ClaimedFile& claim);
  // Moves an entry that cannot be read to bad/.
  void PutAside(platform::ClaimedFile& claim, const std::string& why);
  std::string KeepDead(const SpoolEntry& entry, const std::vector<std::string>& to,
                       const std::vector<std::string>& failures);
  std::int64_t NextTry(unsigned attempts);
  void Log(const std::string& line, bool warning);
  // Claims, reads and (when due, or `force`) delivers the entry `name`;
  // true when it did something with it.
  bool TryEntry(const std::string& name, Due& due, std::int64_t now, bool force, CTransport& transport,
                const platform::CutOff& cutOff, const std::function<void(const DeliveryOutcome&)>* each);
  // Refreshes `due_` from the folder, at most once a second.
  void Scan(std::int64_t now);
  platform::ClaimedFile TakeHeld(const std::string& name);
  // The job as an entry due to all its recipients: with `header`, as it
  // was composed (the job's body is as it went then); else composed now,
  // and `*composedBody` gets the body as it goes.
  SpoolEntry Compose(const CMailJob& job, const std::string& header, std::string* composedBody);

  const SpoolSettings settings_;
  const std::string security_;
  const std::string charset_;
  const std::string heloName_;
  std::shared_ptr<CDeliveryLog> log_;
  std::shared_ptr<CDeadLetters> deadLetters_;
  std::atomic<unsigned> counter_{0};

  // Host threads and the worker: the entries of queued jobs (spool = all),
  // claimed from Accept until their delivery is settled.
  std::mutex heldMutex_;
  std::map<std::string, platform::ClaimedFile> held_;

  // Worker thread only.
  std::map<std::string, Due> due_;  // every entry seen in the folder, by name (oldest first)
  std::int64_t lastScan_ = 0;
  std::uint64_t jitter_;
};

}  // namespace zel
