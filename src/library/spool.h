// SPDX-License-Identifier: MIT
// The spool: mails that failed for now (with `spool = all`, every mail from
// the moment it is queued), one file each in spool_dir, tried again by the
// worker of whichever process with the same spool_dir claims them when they
// are due and are bound for its server and sign-in. Shared by the library
// object (host threads, `spool = all`), the report and the worker (worker
// thread); see spool.cpp for who holds what. The entries' format is
// record/kept_record.h's: this file only moves them.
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
#include "record/keeping.h"
#include "record/kept_record.h"

namespace zel {

inline constexpr std::string_view kSpoolSuffix = ".mail";
inline constexpr std::string_view kSpoolBadFolder = "bad";
// Where the spool keeps what it gives up on when no dead_letter_dir is set.
inline constexpr std::string_view kSpoolDeadFolder = "dead";
// A hidden temporary file this old in spool_dir is a killed writer's.
inline constexpr long long kStaleTemporarySeconds = 24 * 3600;

// What this process's settings bind an entry to: the smtp_security word
// and SignInOf.
struct SpoolIdentity {
  std::string security = "none";
  std::string signIn = "none";
};

// Why an entry is not one for a session with `ours` to `server`:`port`
// (null `server`: any server, as --flush has none of its own): empty when
// it is. A session never carries a mail with less protection than it was
// queued with, nor a sign-in to a server it was not given for.
// With `anySignIn` (--flush --server) only the protection counts.
std::string SkipReason(const SpoolFields& entry, const SpoolIdentity& ours, const std::string* server,
                       unsigned port, bool anySignIn);

// What a flush did with one entry.
struct FlushedEntry {
  enum class Kind { kSent, kFailed, kGaveUp, kSkipped, kBad };
  Kind kind = Kind::kSent;
  std::string name;
  std::string words;        // for the user: the log line's words, or why it was skipped
  DeliveryOutcome outcome;  // kSent and kFailed: the delivery's
};

class CSpool final : public CRetries {
 public:
  // `ours` binds the entries this process writes and the ones it retries.
  // `keeping` composes a mail that failed before it was composed for the
  // wire. The log and dead letters may be null: then what the spool gives
  // up on is kept in spool_dir's dead/.
  CSpool(SpoolSettings settings, SpoolIdentity ours, KeepingOptions keeping, std::shared_ptr<CDeliveryLog> log,
         std::shared_ptr<CDeadLetters> deadLetters);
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

  // Worker thread: the next due entry bound for `server`:`port` and our
  // sign-in.
  bool DeliverOneDue(CTransport& transport, const std::string& server, unsigned port,
                     const platform::CutOff& cutOff) override;
  // Tries every entry once, now, due or not (zelmail-send --flush): each
  // to its own server when `server` is empty, else to `server`:`port`,
  // which takes entries of any sign-in (an administrator moving them to
  // a new server). `each` hears what became of every entry. One thread.
  void Flush(CTransport& transport, const std::string& server, unsigned port, const platform::CutOff& cutOff,
             const std::function<void(const FlushedEntry&)>& each);

 private:
  struct Due {
    std::int64_t next = 0;  // when to look again; 0: now
    bool toldSkipped = false;
  };
  // Where TryEntry sends: the entry's server (`server` null) or that one,
  // and whether any sign-in may go there (--flush --server).
  struct Target {
    const std::string* server = nullptr;
    unsigned port = 0;
    bool moving = false;
  };
  // After a try of `entry` (its `to` the recipients tried) that began at
  // `started` ended with `outcome`: the entry rewritten for those still
  // due (or removed), those refused for good kept as dead letters. The
  // words for the log; `gaveUp` set when it was given up.
  std::string Conclude(KeptRecord& entry, const DeliveryOutcome& outcome, std::int64_t started,
                       platform::ClaimedFile& claim, bool* gaveUp);
  // Moves a claimed entry past its give-up time to the dead letters; the
  // words for the log.
  std::string GiveUp(KeptRecord& entry, platform::ClaimedFile& claim);
  // Moves an entry that cannot be read to bad/.
  void PutAside(platform::ClaimedFile& claim, const std::string& why);
  // Keeps `entry` for `to` with `failures`: in the dead letters, or, for
  // a give-up without them, in dead/. " kept=PATH", " not-kept=WHY", or
  // nothing where there is nowhere to keep it.
  std::string KeepDead(const KeptRecord& entry, const std::vector<std::string>& to,
                       const std::vector<std::string>& failures, bool givingUp);
  std::int64_t NextTry(unsigned attempts);
  void Log(const std::string& line, bool warning);
  // Claims, reads and (when due, or `force`) delivers the entry `name`;
  // true when it did something with it.
  bool TryEntry(const std::string& name, Due& due, std::int64_t now, bool force, const Target& target,
                CTransport& transport, const platform::CutOff& cutOff,
                const std::function<void(const FlushedEntry&)>* each);
  // Refreshes `due_` from the folder, at most once a second.
  void Scan(std::int64_t now);
  platform::ClaimedFile TakeHeld(const std::string& name);
  // The job as an entry due to all its recipients, for `server`:`port`.
  KeptRecord EntryOf(const CMailJob& job, const std::string& header, bool quotedPrintable,
                     const std::string& server, unsigned port);

  const SpoolSettings settings_;
  const SpoolIdentity ours_;
  const KeepingOptions keeping_;
  std::shared_ptr<CDeliveryLog> log_;
  std::shared_ptr<CDeadLetters> deadLetters_;
  CDeadLetters ownDead_;  // spool_dir's dead/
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
