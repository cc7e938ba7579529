// SPDX-License-Identifier: MIT

#include "spool_commands.h"

#include <chrono>
#include <iostream>

#include "exit_codes.h"
#include "in_process.h"
#include "library/delivery_line.h"
#include "library/session_options.h"
#include "library/settings.h"
#include "library/spool.h"
#include "library/system_transport.h"
#include "platform/cut_off.h"
#include "platform/private_files.h"
#include "record/kept_record.h"

namespace zelmail_send {
namespace {

// Lists the spool's entries or flushes them, and turns what it finds into the program's exit code.
// Listing reads the record files straight from the folder and changes none of them. Flushing
// builds the log, dead letters, spool and transport from one set of settings, then leaves the pass
// to the spool, which reports entries back through a callback.
const char* KindWord(zel::FlushedEntry::Kind kind) {
  switch (kind) {
    case zel::FlushedEntry::Kind::kSent: return "sent";
    case zel::FlushedEntry::Kind::kFailed: return "still failing";
    case zel::FlushedEntry::Kind::kGaveUp: return "given up";
    case zel::FlushedEntry::Kind::kSkipped: return "skipped";
    case zel::FlushedEntry::Kind::kBad: return "put aside";
  }
  // With no default case above, a compiler can warn when a new kind has no word; this line covers
  // values outside the enumerators.
  return "unknown";
}

}  // namespace

int ListSpool() {
  const zel::Settings settings = LoadSettingsOrExit(true);
  const zel::SpoolIdentity ours = zel::SpoolIdentityOf(settings);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  int waiting = 0;
  for (const std::string& name : zel::platform::ListFiles(settings.spool.dir, zel::kSpoolSuffix)) {
    std::string text, why;
    zel::KeptRecord entry;
    bool missing = false;
    // Read without a claim, so that an entry in another process's hands
    // is listed too; each version of it is written whole.
    if (!zel::platform::ReadPrivateFile(settings.spool.dir, name, zel::kMaxRecordBytes, text, why, missing)) {
      // A file that went away after the folder was listed gets no line, as it is no longer in the
      // spool.
      if (!missing) std::cout << name << " unreadable=" << zel::Quoted(why) << "\n";
      continue;
    }
    // A record can parse and still lack spool fields; `why` may then be empty, hence the fallback
    // words. The dereference below relies on this check.
    if (zel::ReadRecord(text, entry, why) != zel::RecordRead::kRead || !entry.spool) {
      std::cout << name << " unreadable=" << zel::Quoted(why.empty() ? "not a spool entry" : why) << "\n";
      continue;
    }
    // Counted before the skip check, so an entry the settings would skip still makes the exit code
    // 75.
    ++waiting;
    const zel::SpoolFields& fields = *entry.spool;
    // Age is wall-clock seconds: queued at 1000 and listed at 1090 shows age=90s.
    std::cout << name << " from=" << zel::Field("<" + entry.from + ">") << " to=" << zel::Field(zel::AddressList(entry.to))
              << " server=" << zel::Field(zel::SmtpDestination(fields.server, fields.port))
              << " age=" << (now - fields.queued) << "s attempts=" << fields.attempts
              << " next=" << zel::UtcTime(fields.next);
    const std::string skip = zel::SkipReason(fields, ours, nullptr, 0, false);
    if (!skip.empty()) std::cout << " skipped: " << skip;
    // The last failure's words end in its class (and dsn).
    if (!entry.history.empty()) std::cout << " last: " << entry.history.back();
    std::cout << "\n";
  }
  return waiting == 0 ? kExitDelivered : kExitTempFail;
}

int FlushSpool(const std::string& server, unsigned port) {
  const zel::Settings settings = LoadSettingsOrExit(true);
  std::shared_ptr<zel::CDeliveryLog> log = OpenLog(settings);
  std::shared_ptr<zel::CDeadLetters> deadLetters;
  // Without a configured folder the pointer stays null, and the spool is built with it so.
  if (!settings.deadLetterDir.empty()) deadLetters = std::make_shared<zel::CDeadLetters>(settings.deadLetterDir);
  zel::CSpool spool(settings.spool, zel::SpoolIdentityOf(settings),
                    zel::KeepingOptions{settings.charset, settings.heloName}, log, deadLetters);
  zel::CSystemTransport transport = TransportFor(settings);
  const zel::platform::CutOff never;
  int result = kExitDelivered;
  // The callback changes `result` by reference, so only calls made before Flush returns count.
  spool.Flush(transport, server, port, never, [&](const zel::FlushedEntry& flushed) {
    int code = kExitDelivered;
    switch (flushed.kind) {
      case zel::FlushedEntry::Kind::kSent:
      // A sent entry is graded by its outcome too, so it can still raise the exit code and get a
      // line.
      case zel::FlushedEntry::Kind::kFailed: code = ExitCodeForClass(ClassOf(FactsOf(flushed.outcome))); break;
      case zel::FlushedEntry::Kind::kGaveUp: code = kExitUnavailable; break;
      case zel::FlushedEntry::Kind::kSkipped: code = kExitTempFail; break;
      case zel::FlushedEntry::Kind::kBad: code = kExitDataError; break;
    }
    result = Worse(result, code);
    if (code != kExitDelivered) std::cout << flushed.name << " " << KindWord(flushed.kind) << ": " << flushed.words << "\n";
  });
  // With no entries reported, this is still the starting kExitDelivered.
  return result;
}

}  // namespace zelmail_send
