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
#include <charconv>
#include <chrono>

#include "platform/process_environment.h"
#include "smtp/outgoing_message.h"
#include "smtp/quoted_printable.h"

namespace zel {
namespace {

constexpr std::string_view kFromField = "X-ZELMail-Envelope-From: ";
constexpr std::string_view kToField = "X-ZELMail-Envelope-To: ";
constexpr std::string_view kFailure = "X-ZELMail-Failure: ";
constexpr std::string_view kServerField = "X-ZELMail-Spool-Server: ";
constexpr std::string_view kPortField = "X-ZELMail-Spool-Port: ";
constexpr std::string_view kSecurityField = "X-ZELMail-Spool-Security: ";
constexpr std::string_view kQueuedField = "X-ZELMail-Spool-Queued: ";
constexpr std::string_view kAttemptsField = "X-ZELMail-Spool-Attempts: ";
constexpr std::string_view kNextField = "X-ZELMail-Spool-Next: ";
constexpr std::string_view kLengthField = "X-ZELMail-Spool-Length: ";

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string OneLine(std::string_view value) {
  std::string out;
  for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
  return out;
}

template <typename Number>
bool ReadNumber(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

std::string Addresses(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& e : entries) text += (text.empty() ? "<" : ",<") + EntryAddress(e) + ">";
  return Field(text);
}

}  // namespace

std::string EntryAddress(std::string_view entry) {
  const std::size_t open = entry.rfind('<');
  const std::size_t close = open == std::string_view::npos ? open : entry.find('>', open);
  if (close == std::string_view::npos) return std::string(entry);
  return std::string(entry.substr(open + 1, close - open - 1));
}

const char* SecurityWord(SmtpSecurity::Mode mode) {
  switch (mode) {
    case SmtpSecurity::Mode::kNone: return "none";
    case SmtpSecurity::Mode::kStartTls: return "starttls";
    case SmtpSecurity::Mode::kTls: return "tls";
  }
  return "none";
}

std::string SpoolEntryText(const SpoolEntry& e) {
  std::string text;
  text.reserve(e.header.size() + e.body.size() + 512);
  text.append(kFromField).append("<" + OneLine(e.from) + ">\r\n");
  for (const std::string& r : e.to) text.append(kToField).append(OneLine(r)).append("\r\n");
  for (const std::string& f : e.history) text.append(kFailure).append(OneLine(f)).append("\r\n");
  text.append(kServerField).append(OneLine(e.server)).append("\r\n");
  text.append(kPortField).append(std::to_string(e.port)).append("\r\n");
  text.append(kSecurityField).append(e.security).append("\r\n");
  text.append(kQueuedField).append(std::to_string(e.queued)).append("\r\n");
  text.append(kAttemptsField).append(std::to_string(e.attempts)).append("\r\n");
  text.append(kNextField).append(std::to_string(e.next)).append("\r\n");
  // The mail's length, so that an entry cut short is told from a whole one.
  text.append(kLengthField).append(std::to_string(e.header.size() + e.body.size())).append("\r\n");
  text.append(e.header).append(e.body);
  return text;
}

bool ParseSpoolEntry(std::string_view text, SpoolEntry& e, std::string& why) {
  e = SpoolEntry{};
  bool from = false, server = false, port = false, security = false, queued = false, attempts = false,
       next = false, length = false;
  std::size_t mailLength = 0;
  for (;;) {
    const std::size_t end = text.find("\r\n");
    if (end == std::string_view::npos) {
      why = "cut short in its envelope";
      return false;
    }
    const std::string_view line = text.substr(0, end);
    bool ok = true;
    if (StartsWith(line, kFromField)) {
      e.from = EntryAddress(line.substr(kFromField.size()));
      from = true;
    } else if (StartsWith(line, kToField)) {
      e.to.emplace_back(line.substr(kToField.size()));
    } else if (StartsWith(line, kFailure)) {
      e.history.emplace_back(line.substr(kFailure.size()));
    } else if (StartsWith(line, kServerField)) {
      e.server = line.substr(kServerField.size());
      server = !e.server.empty();
    } else if (StartsWith(line, kPortField)) {
      ok = port = ReadNumber(line.substr(kPortField.size()), e.port) && e.port > 0 && e.port <= 65535;
    } else if (StartsWith(line, kSecurityField)) {
      e.security = line.substr(kSecurityField.size());
      ok = security = e.security == "none" || e.security == "starttls" || e.security == "tls";
    } else if (StartsWith(line, kQueuedField)) {
      ok = queued = ReadNumber(line.substr(kQueuedField.size()), e.queued);
    } else if (StartsWith(line, kAttemptsField)) {
      ok = attempts = ReadNumber(line.substr(kAttemptsField.size()), e.attempts);
    } else if (StartsWith(line, kNextField)) {
      ok = next = ReadNumber(line.substr(kNextField.size()), e.next);
    } else if (StartsWith(line, kLengthField)) {
      ok = length = ReadNumber(line.substr(kLengthField.size()), mailLength);
    } else {
      break;
    }
    if (!ok) {
      why = "a wrong value: " + std::string(line.substr(0, 60));
      return false;
    }
    text.remove_prefix(end + 2);
  }
  if (!from || e.to.empty() || !server || !port || !security || !queued || !attempts || !next || !length) {
    why = "an envelope line missing";
    return false;
  }
  if (text.size() != mailLength) {
    why = "the mail is " + std::to_string(text.size()) + " bytes, not " + std::to_string(mailLength);
    return false;
  }
  const std::size_t headerEnd = text.find("\r\n\r\n");
  if (headerEnd == std::string_view::npos) {
    why = "the mail has no end of header";
    return false;
  }
  e.header = text.substr(0, headerEnd + 4);
  e.body = text.substr(headerEnd + 4);
  return true;
}

CSpool::CSpool(SpoolSettings settings, SmtpSecurity::Mode security, std::string charset, std::string heloName,
               std::shared_ptr<CDeliveryLog> log, std::shared_ptr<CDeadLetters> deadLetters)
    : settings_(std::move(settings)),
      security_(SecurityWord(security)),
      charset_(std::move(charset)),
      heloName_(std::move(heloName)),
      log_(std::move(log)),
      deadLetters_(std::move(deadLetters)),
      jitter_(static_cast<std::uint64_t>(Now()) * 2654435761u ^ platform::ProcessId()) {
  std::string why;
  if (!platform::PreparePrivateDirectory(settings_.dir, why))
    Log("settings problem=" + Quoted("spool_dir " + settings_.dir + ": " + why), true);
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

SpoolEntry CSpool::Compose(const CMailJob& job, const std::string& header, std::string* composedBody) {
  COutgoingMessage message;
  message.from = job.from;
  message.subject = job.subject;
  message.charset = charset_;
  message.heloName = heloName_;
  message.AddRecipientList(job.to, RecipientKind::To);
  SpoolEntry entry;
  entry.from = job.from;
  for (const RecipientEntry& r : message.toList)
    entry.to.push_back(WithoutLineBreaks(r.name) + "<" + WithoutLineBreaks(r.address) + ">");
  entry.security = security_;
  entry.queued = entry.next = Now();
  if (!header.empty()) {
    entry.header = header;
    entry.body = CrlfBody(job.body);
    return entry;
  }
  message.body = job.body;
  message.Compose();
  // The body as it goes with that header: quoted-printable where a line is
  // over 998 octets.
  if (message.quotedPrintable) message.body = EncodeQuotedPrintable(message.body);
  entry.header = std::move(message.header);
  entry.body = CrlfBody(message.body);
  if (composedBody != nullptr) *composedBody = std::move(message.body);
  return entry;
}

bool CSpool::Accept(CMailJob& job, const std::string& server, unsigned port) {
  std::string composedBody;
  SpoolEntry entry = Compose(job, {}, &composedBody);
  entry.server = server;
  entry.port = port;
  if (entry.to.empty()) return false;  // nothing to send it to: it fails as it would have
  platform::ClaimedFile claim;
  const std::string name = TimedFileName(counter_, kSpoolSuffix);
  std::string why;
  if (!claim.Create(settings_.dir, name, SpoolEntryText(entry), why)) {
    Log("not-spooled from=" + Field("<" + job.from + ">") + " to=" + Addresses(entry.to) + " why=" + Quoted(why), true);
    return false;
  }
  job.composedHeader = entry.header;
  job.body = std::move(composedBody);  // as it goes with that header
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

std::string CSpool::KeepDead(const SpoolEntry& entry, const std::vector<std::string>& to,
                             const std::vector<std::string>& failures) {
  if (!deadLetters_) return {};
  std::string why;
  const std::string path = deadLetters_->Keep(DeadLetterText(entry.from, to, failures, entry.header, entry.body), why);
  return path.empty() ? " not-kept=" + Quoted(why) : " kept=" + Field(path);
}

std::string CSpool::Settle(const DeliveryAttempt& attempt, const CMailJob& job, const DeliveryOutcome& outcome) {
  platform::ClaimedFile claim = TakeHeld(job.spoolEntry);
  SpoolEntry entry = Compose(job, outcome.header, nullptr);
  entry.server = attempt.server;
  entry.port = attempt.port;
  return Conclude(entry, outcome, claim);
}

std::string CSpool::Conclude(SpoolEntry& entry, const DeliveryOutcome& outcome, platform::ClaimedFile& claim) {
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
  if (!forGood.empty()) words += KeepDead(entry, forGood, deadFailures);
  std::string why;
  if (due.empty()) {
    if (claim.Held() && !claim.Remove(why)) words += " not-removed=" + Quoted(why);
    return words;
  }
  entry.to = due;
  entry.attempts += 1;
  entry.history.insert(entry.history.end(), dueFailures.begin(), dueFailures.end());
  if (Now() - entry.queued >= settings_.retryGiveUp.count()) {
    GiveUp(entry, claim);
    return words + " gave-up";
  }
  entry.next = NextTry(entry.attempts);
  const std::string text = SpoolEntryText(entry);
  if (claim.Held()) {
    // An entry that cannot be brought up to date is still whole on disk,
    // with its older state: it stays, and is looked at again then.
    if (!claim.Replace(text, why)) words += " not-updated=" + Quoted(why);
  } else if (!claim.Create(settings_.dir, TimedFileName(counter_, kSpoolSuffix), text, why)) {
    // A full disk, say: the dead letters if they can be written, else the
    // log is all that is left of it.
    const std::string kept = KeepDead(entry, due, entry.history);
    return words + " not-spooled=" + Quoted(why) + (kept.rfind(" kept=", 0) == 0 ? kept : " lost");
  }
  due_[claim.Name()] = {entry.next};
  words += " spooled=" + Field(claim.Name()) + " attempts=" + std::to_string(entry.attempts) +
           " next=" + UtcTime(entry.next);
  if (outcome.failureClass == FailureClass::Unknown)
    words += " note=" + Quoted("the server may have the mail: it may arrive twice");
  claim.Release();
  return words;
}

void CSpool::GiveUp(SpoolEntry& entry, platform::ClaimedFile& claim) {
  std::vector<std::string> failures = entry.history;
  failures.push_back("gave-up attempts=" + std::to_string(entry.attempts) + " since=" + UtcTime(entry.queued));
  const std::string kept = KeepDead(entry, entry.to, failures);
  std::string why;
  // Without a dead letter written, the entry stays rather than be lost.
  if (claim.Held() && (kept.rfind(" kept=", 0) == 0 || !deadLetters_)) claim.Remove(why);
  Log("gave-up spool=" + Field(claim.Name()) + " from=<" + Field(entry.from) + "> to=" + Addresses(entry.to) +
          " attempts=" + std::to_string(entry.attempts) + " since=" + UtcTime(entry.queued) + kept,
      true);
  claim.Release();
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

bool CSpool::DeliverOneDue(CTransport& transport, const platform::CutOff& cutOff) {
  const std::int64_t now = Now();
  Scan(now);
  for (auto& [name, due] : due_) {
    if (due.next > now) continue;
    if (TryEntry(name, due, now, false, transport, cutOff, nullptr)) return true;
  }
  return false;
}

void CSpool::Flush(CTransport& transport, const platform::CutOff& cutOff,
                   const std::function<void(const DeliveryOutcome&)>& each) {
  const std::int64_t now = Now();
  Scan(now);
  for (auto& [name, due] : due_) TryEntry(name, due, now, true, transport, cutOff, &each);
}

bool CSpool::TryEntry(const std::string& name, Due& due, std::int64_t now, bool force, CTransport& transport,
                      const platform::CutOff& cutOff, const std::function<void(const DeliveryOutcome&)>* each) {
  {
    std::lock_guard lock(heldMutex_);
    if (held_.count(name) != 0) return false;  // a queued job of this process
  }
  platform::ClaimedFile claim;
  bool busy = false;
  std::string why, text;
  if (!claim.Claim(settings_.dir, name, busy, why)) {
    // Another process's, or gone: looked at again a little later.
    due.next = now + 1;
    return false;
  }
  SpoolEntry entry;
  if (!claim.Read(text, why) || !ParseSpoolEntry(text, entry, why)) {
    PutAside(claim, why);
    return true;
  }
  if (entry.security != security_) {
    // Never sent with less protection than it was queued with, nor with
    // settings it did not ask for: left to a process set up as it was.
    due.next = INT64_MAX;
    Log("spool-skipped entry=" + Field(name) + " security=" + entry.security + " ours=" + security_, true);
    return false;
  }
  if (now - entry.queued >= settings_.retryGiveUp.count()) {
    GiveUp(entry, claim);
    return true;
  }
  if (entry.next > now && !force) {
    due.next = entry.next;
    return false;
  }
  ComposedMail mail{entry.from, {}, std::move(entry.header), std::move(entry.body)};
  for (const std::string& to : entry.to) mail.recipients.push_back(EntryAddress(to));
  const auto start = std::chrono::steady_clock::now();
  DeliveryOutcome outcome;
  try {
    outcome = transport.DeliverComposedViaSmtp(entry.server, entry.port, mail, cutOff);
  } catch (...) {
    outcome = DeliveryOutcome{};
    outcome.reply = "the delivery raised an exception";
    outcome.failureClass = FailureClass::Unknown;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  entry.header = std::move(mail.header);
  entry.body = std::move(mail.body);
  const std::string destination =
      (entry.server.find(':') != std::string::npos ? "[" + entry.server + "]" : entry.server) + ":" +
      std::to_string(entry.port);
  const std::string where = "mode=smtp server=" + Field(destination) + " from=" + Field("<" + entry.from + ">");
  for (const RefusedRecipient& r : outcome.refused) Log("refused " + where + " " + RefusedWords(r), true);
  std::string line = (outcome.sent ? "sent " : "failed ") + where + " to=" + Addresses(entry.to) +
                     (outcome.sent ? std::string() : " " + FailureWords(outcome)) + " spool=" + Field(name) +
                     " attempt=" + std::to_string(entry.attempts + 1);
  line += Conclude(entry, outcome, claim);
  if (!outcome.security.empty()) line += " security=" + Quoted(outcome.security);
  if (!outcome.authMechanism.empty()) line += " auth=" + outcome.authMechanism;
  line += " seconds=" + SecondsText(took);
  Log(line, !outcome.sent || !outcome.refused.empty());
  if (each != nullptr) (*each)(outcome);
  return true;
}


}  // namespace zel
