// SPDX-License-Identifier: MIT
// Concurrency of the spool
// ------------------------
// Several processes (and, in each, the host threads and the one worker)
// share spool_dir. An entry is only ever changed by the one that claims
// it: the claim is an exclusive lock on the entry's file (ClaimedFile),
// which the system lets go when the process ends, however it ends, so a
// claim of a process that was killed is free again at once and the entry
// goes out later from whichever process takes it, at most once more. A new
// version of an entry is written aside, flushed, locked and renamed over
// the old one, so the claim moves with it and a reader sees one version or
// the other, never half of one; whoever locks a file checks afterwards that
// the name still gives that very file.
//
// In one process, the host threads only add entries (Accept, spool = all)
// and keep their claims in `held_`, under `heldMutex_`, until the worker
// settles the job; everything else runs on the worker thread: the scan of
// the folder, the retries, the give-ups, and `due_`, its private notes of
// when each entry is worth a look again. Nothing here blocks a host thread
// for longer than one file written; a full disk fails the write, and the
// mail goes to the dead letters or is logged as lost.
#include "library/spool.h"

#include <algorithm>
#include <chrono>

#include "library/delivery_line.h"
#include "platform/process_environment.h"

namespace zel {
namespace {

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Kept(const std::string& words) { return words.rfind(" kept=", 0) == 0; }

}  // namespace

std::string SkipReason(const SpoolFields& entry, const SpoolIdentity& ours, const std::string* server,
                       unsigned port, bool anySignIn) {
  if (IsDowngrade(entry.security, ours.security))
    return "queued with smtp_security " + entry.security + ", the settings have " + ours.security;
  if (server != nullptr && (entry.server != *server || entry.port != port))
    return "queued for another server: " + SmtpDestination(entry.server, entry.port);
  // An entry of the format before sign-ins were recorded goes with the
  // server it names, as it did then.
  if (!anySignIn && !entry.signIn.empty() && entry.signIn != ours.signIn) return "queued for another sign-in";
  return {};
}

CSpool::CSpool(SpoolSettings settings, SpoolIdentity ours, KeepingOptions keeping, std::shared_ptr<CDeliveryLog> log,
               std::shared_ptr<CDeadLetters> deadLetters)
    : settings_(std::move(settings)),
      ours_(std::move(ours)),
      keeping_(std::move(keeping)),
      log_(std::move(log)),
      deadLetters_(std::move(deadLetters)),
      ownDead_(platform::JoinPath(settings_.dir, std::string(kSpoolDeadFolder))),
      jitter_(static_cast<std::uint64_t>(Now()) * 2654435761u ^ platform::ProcessId()) {
  std::string why;
  if (!platform::PreparePrivateDirectory(settings_.dir, why)) {
    Log("settings problem=" + Quoted("spool_dir " + settings_.dir + ": " + why), true);
    return;
  }
  // What a writer killed mid-write left behind would stay for ever.
  const unsigned removed = platform::RemoveStaleTemporaries(settings_.dir, kStaleTemporarySeconds) +
                           platform::RemoveStaleTemporaries(ownDead_.Directory(), kStaleTemporarySeconds);
  if (removed > 0)
    Log("spool-cleaned dir=" + Field(settings_.dir) + " stale-temporaries=" + std::to_string(removed), false);
}

CSpool::~CSpool() = default;

void CSpool::Log(const std::string& line, bool warning) {
  if (log_) log_->Write(line, warning);
}

std::int64_t CSpool::NextTry(unsigned attempts) {
  // retry_first doubled for each try made, up to retry_max, with up to a
  // tenth either way so that entries that failed together spread out.
  long long pause = settings_.retryFirst.count();
  for (unsigned i = 1; i < attempts && pause < settings_.retryMax.count(); ++i) pause *= 2;
  pause = std::min<long long>(pause, settings_.retryMax.count());
  jitter_ ^= jitter_ << 13;
  jitter_ ^= jitter_ >> 7;
  jitter_ ^= jitter_ << 17;
  const long long spread = pause / 10;
  if (spread > 0) pause += static_cast<long long>(jitter_ % static_cast<std::uint64_t>(2 * spread + 1)) - spread;
  return Now() + std::max<long long>(pause, 1);
}

KeptRecord CSpool::EntryOf(const CMailJob& job, const std::string& header, bool quotedPrintable,
                           const std::string& server, unsigned port) {
  KeptRecord entry = KeptRecordOf(job, header, quotedPrintable, keeping_);
  SpoolFields fields;
  fields.server = server;
  fields.port = port;
  fields.security = ours_.security;
  fields.signIn = ours_.signIn;
  fields.queued = fields.next = Now();
  entry.spool = std::move(fields);
  return entry;
}

bool CSpool::Accept(CMailJob& job, const std::string& server, unsigned port) {
  KeptRecord entry = EntryOf(job, {}, false, server, port);
  if (entry.to.empty()) return false;  // nothing to send it to: it fails as it would have
  const std::string text = RecordText(entry);
  platform::ClaimedFile claim;
  const std::string name = TimedFileName(counter_, kSpoolSuffix);
  std::string why;
  if (text.size() > kMaxRecordBytes) why = "larger than the spool takes (" + std::to_string(kMaxRecordBytes) + " bytes)";
  if (!why.empty() || !claim.Create(settings_.dir, name, text, why)) {
    Log("not-spooled from=" + Field("<" + job.from + ">") + " to=" + Field(AddressList(entry.to)) +
            " why=" + Quoted(why),
        true);
    return false;
  }
  job.composedHeader = std::move(entry.header);
  job.body = std::move(entry.body);  // as it goes with that header
  job.spoolEntry = name;
  std::lock_guard lock(heldMutex_);
  held_[name] = std::move(claim);
  return true;
}

platform::ClaimedFile CSpool::TakeHeld(const std::string& name) {
  std::lock_guard lock(heldMutex_);
  const auto it = held_.find(name);
  if (it == held_.end()) return {};
  platform::ClaimedFile claim = std::move(it->second);
  held_.erase(it);
  return claim;
}

std::string CSpool::Dropped(const CMailJob& job) {
  platform::ClaimedFile claim = TakeHeld(job.spoolEntry);
  claim.Release();
  return " spooled=" + Field(job.spoolEntry);
}

void CSpool::Forget(const CMailJob& job) {
  platform::ClaimedFile claim = TakeHeld(job.spoolEntry);
  std::string why;
  if (claim.Held()) claim.Remove(why);
}

std::string CSpool::KeepDead(const KeptRecord& entry, const std::vector<std::string>& to,
                             const std::vector<std::string>& failures, bool givingUp) {
  CDeadLetters* letters = deadLetters_ ? deadLetters_.get() : givingUp ? &ownDead_ : nullptr;
  if (letters == nullptr) return {};
  std::string why;
  if (letters == &ownDead_ && !platform::PreparePrivateDirectory(ownDead_.Directory(), why))
    return " not-kept=" + Quoted(ownDead_.Directory() + ": " + why);
  KeptRecord dead{entry.from, to, failures, std::nullopt, entry.header, entry.body};
  const std::string path = letters->Keep(RecordText(dead), why);
  return path.empty() ? " not-kept=" + Quoted(why) : " kept=" + Field(path);
}

std::string CSpool::Settle(const DeliveryAttempt& attempt, const CMailJob& job, const DeliveryOutcome& outcome) {
  platform::ClaimedFile claim = TakeHeld(job.spoolEntry);
  KeptRecord entry = EntryOf(job, outcome.header, outcome.quotedPrintable, attempt.server, attempt.port);
  const std::int64_t started =
      Now() - std::chrono::duration_cast<std::chrono::seconds>(attempt.took).count();
  return Conclude(entry, outcome, started, claim, nullptr);
}

std::string CSpool::Conclude(KeptRecord& entry, const DeliveryOutcome& outcome, std::int64_t started,
                             platform::ClaimedFile& claim, bool* gaveUp) {
  SpoolFields& fields = *entry.spool;
  const bool retryable = outcome.failureClass == FailureClass::Transient || outcome.failureClass == FailureClass::Unknown;
  std::vector<std::string> due, forGood, dueFailures, deadFailures = entry.history;
  const std::string failure = outcome.sent ? std::string() : FailureWords(outcome);
  for (const std::string& to : entry.to) {
    const std::string address = EntryAddress(to);
    const auto refused = std::find_if(outcome.refused.begin(), outcome.refused.end(),
                                      [&](const RefusedRecipient& r) { return r.address == address; });
    bool again;
    if (refused != outcome.refused.end()) {
      again = refused->failureClass != FailureClass::Permanent;
      (again ? dueFailures : deadFailures).push_back(RefusedWords(*refused));
    } else {
      // Taken by the server: done when the mail went, else as the mail failed.
      if (outcome.sent) continue;
      again = retryable;
    }
    (again ? due : forGood).push_back(to);
  }
  if (!failure.empty()) {
    if (!due.empty()) dueFailures.push_back(failure);
    deadFailures.push_back(failure);
  }
  std::string words;
  if (!forGood.empty()) words += KeepDead(entry, forGood, deadFailures, false);
  std::string why;
  if (due.empty()) {
    if (claim.Held() && !claim.Remove(why)) words += " not-removed=" + Quoted(why);
    return words;
  }
  entry.to = due;
  fields.attempts += 1;
  entry.history.insert(entry.history.end(), dueFailures.begin(), dueFailures.end());
  // Given up only once a try that began past the give-up time failed too:
  // a server that was down for as long as that gets one more chance.
  if (started - fields.queued >= settings_.retryGiveUp.count() && claim.Held()) {
    if (gaveUp != nullptr) *gaveUp = true;
    return words + " gave-up" + GiveUp(entry, claim);
  }
  fields.next = NextTry(fields.attempts);
  const std::string text = RecordText(entry);
  if (claim.Held()) {
    // An entry that cannot be brought up to date is still whole on disk,
    // with its older state: it stays, and is looked at again then.
    if (!claim.Replace(text, why)) words += " not-updated=" + Quoted(why);
  } else if (text.size() > kMaxRecordBytes ||
             !claim.Create(settings_.dir, TimedFileName(counter_, kSpoolSuffix), text, why)) {
    if (why.empty()) why = "larger than the spool takes (" + std::to_string(kMaxRecordBytes) + " bytes)";
    // A full disk, say: the dead letters if they can be written, else the
    // log is all that is left of it.
    const std::string kept = KeepDead(entry, due, entry.history, false);
    return words + " not-spooled=" + Quoted(why) + (Kept(kept) ? kept : " lost");
  }
  due_[claim.Name()] = {fields.next};
  words += " spooled=" + Field(claim.Name()) + " attempts=" + std::to_string(fields.attempts) +
           " next=" + UtcTime(fields.next);
  if (outcome.failureClass == FailureClass::Unknown)
    words += " note=" + Quoted("the server may have the mail: it may arrive twice");
  claim.Release();
  return words;
}

std::string CSpool::GiveUp(KeptRecord& entry, platform::ClaimedFile& claim) {
  const SpoolFields& fields = *entry.spool;
  std::vector<std::string> failures = entry.history;
  failures.push_back("gave-up attempts=" + std::to_string(fields.attempts) + " since=" + UtcTime(fields.queued));
  const std::string kept = KeepDead(entry, entry.to, failures, true);
  std::string why;
  // Without a dead letter written, the entry stays rather than be lost.
  if (Kept(kept)) claim.Remove(why);
  Log("gave-up spool=" + Field(claim.Name()) + " from=" + Field("<" + entry.from + ">") +
          " to=" + Field(AddressList(entry.to)) + " attempts=" + std::to_string(fields.attempts) +
          " since=" + UtcTime(fields.queued) + kept,
      true);
  claim.Release();
  return kept;
}

void CSpool::PutAside(platform::ClaimedFile& claim, const std::string& why) {
  const std::string bad = platform::JoinPath(settings_.dir, std::string(kSpoolBadFolder));
  const std::string name = claim.Name();
  std::string moveWhy;
  const bool moved = platform::PreparePrivateDirectory(bad, moveWhy) && claim.MoveInto(bad, moveWhy);
  claim.Release();
  Log("spool-bad entry=" + Field(name) + " why=" + Quoted(why) +
          (moved ? " moved=" + Field(platform::JoinPath(bad, name)) : " not-moved=" + Quoted(moveWhy)),
      true);
  // Not moved: not looked at again by this process.
  if (!moved) due_[name] = {INT64_MAX};
}

void CSpool::Scan(std::int64_t now) {
  if (now == lastScan_) return;
  lastScan_ = now;
  std::map<std::string, Due> seen;
  for (std::string& name : platform::ListFiles(settings_.dir, kSpoolSuffix)) {
    const auto it = due_.find(name);
    seen.emplace(std::move(name), it != due_.end() ? it->second : Due{});
  }
  due_.swap(seen);
}

bool CSpool::DeliverOneDue(CTransport& transport, const std::string& server, unsigned port,
                           const platform::CutOff& cutOff) {
  // A host that sends by no SMTP server has no entry of its own.
  if (server.empty()) return false;
  const std::int64_t now = Now();
  Scan(now);
  const Target target{&server, port, false};
  for (auto& [name, due] : due_) {
    if (due.next > now) continue;
    if (TryEntry(name, due, now, false, target, transport, cutOff, nullptr)) return true;
  }
  return false;
}

void CSpool::Flush(CTransport& transport, const std::string& server, unsigned port, const platform::CutOff& cutOff,
                   const std::function<void(const FlushedEntry&)>& each) {
  const std::int64_t now = Now();
  Scan(now);
  const Target target{server.empty() ? nullptr : &server, port, !server.empty()};
  for (auto& [name, due] : due_) TryEntry(name, due, now, true, target, transport, cutOff, &each);
}

bool CSpool::TryEntry(const std::string& name, Due& due, std::int64_t now, bool force, const Target& target,
                      CTransport& transport, const platform::CutOff& cutOff,
                      const std::function<void(const FlushedEntry&)>* each) {
  const auto tell = [&](FlushedEntry::Kind kind, std::string words) {
    if (each != nullptr) (*each)(FlushedEntry{kind, name, std::move(words), {}});
  };
  {
    std::lock_guard lock(heldMutex_);
    if (held_.count(name) != 0) return false;  // a queued job of this process
  }
  platform::ClaimedFile claim;
  bool busy = false;
  std::string why, text;
  if (!claim.Claim(settings_.dir, name, busy, why)) {
    // Another process's, or gone: looked at again a little later. Neither
    // is a mail this process failed to send (two flushes at once each send
    // what the other does not hold).
    due.next = now + 1;
    return false;
  }
  KeptRecord entry;
  RecordRead read = RecordRead::kBroken;
  if (claim.Read(text, kMaxRecordBytes, why)) {
    read = ReadRecord(text, entry, why);
    if (read == RecordRead::kRead && !entry.spool) {
      read = RecordRead::kBroken;
      why = "a dead letter, not a spool entry";
    }
  }
  text = std::string();
  if (read != RecordRead::kRead) {
    // Never deleted: a record of a newer version may be another
    // version's to send.
    PutAside(claim, why);
    tell(FlushedEntry::Kind::kBad, why);
    return true;
  }
  SpoolFields& fields = *entry.spool;
  // In a move (--flush --server) the entry goes with the settings in force
  // to the server given, and from then on belongs to them.
  const std::string reason =
      SkipReason(fields, ours_, target.moving ? nullptr : target.server, target.port, target.moving);
  if (!reason.empty()) {
    if (!due.toldSkipped)
      Log("spool-skipped entry=" + Field(name) + " to=" + Field(AddressList(entry.to)) +
              " server=" + Field(SmtpDestination(fields.server, fields.port)) + " why=" + Quoted(reason),
          true);
    due.toldSkipped = true;
    due.next = now + 60;  // the host may yet be set to that server
    tell(FlushedEntry::Kind::kSkipped, reason);
    return false;
  }
  if (fields.next > now && !force) {
    due.next = fields.next;
    return false;
  }
  if (target.moving) {
    fields.server = *target.server;
    fields.port = target.port;
    fields.signIn = ours_.signIn;
    fields.security = ours_.security;
  }
  ComposedMail mail{entry.from, {}, std::move(entry.header), std::move(entry.body)};
  for (const std::string& to : entry.to) mail.recipients.push_back(EntryAddress(to));
  const auto start = std::chrono::steady_clock::now();
  DeliveryOutcome outcome;
  try {
    outcome = transport.DeliverComposedViaSmtp(fields.server, fields.port, mail, cutOff);
  } catch (...) {
    outcome = DeliveryOutcome{};
    outcome.reply = "the delivery raised an exception";
    outcome.failureClass = FailureClass::Unknown;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  entry.header = std::move(mail.header);
  entry.body = std::move(mail.body);
  const std::string where = SmtpWhere(SmtpDestination(fields.server, fields.port), entry.from);
  for (const RefusedRecipient& r : outcome.refused) Log(RefusedLine(where, r), true);
  std::string words = RecipientsAndFailure(outcome, AddressList(entry.to)) + " spool=" + Field(name) +
                      " attempt=" + std::to_string(fields.attempts + 1);
  bool gaveUp = false;
  words += Conclude(entry, outcome, now, claim, &gaveUp);
  const std::string line = DeliveryLine(outcome, where, words, took);
  Log(line, !outcome.sent || !outcome.refused.empty());
  if (each != nullptr)
    (*each)(FlushedEntry{gaveUp ? FlushedEntry::Kind::kGaveUp
                         : outcome.sent ? FlushedEntry::Kind::kSent
                                        : FlushedEntry::Kind::kFailed,
                         name, line, outcome});
  return true;
}

}  // namespace zel
