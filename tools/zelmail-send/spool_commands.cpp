// SPDX-License-Identifier: MIT

#include "spool_commands.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>

#include "exit_codes.h"
#include "library/settings.h"
#include "library/spool.h"
#include "library/system_transport.h"
#include "in_process.h"
#include "platform/cut_off.h"
#include "platform/private_files.h"

namespace zelmail_send {

// Only reads: no entry is claimed, changed or tried. Each file gives one output line, whether or
// not it can be parsed.
int ListSpool() {
  const zel::Settings settings = LoadSettingsOrExit(true);
  // Taken once before the loop, so that all ages are measured from the same moment.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  int waiting = 0;
  for (const std::string& name : zel::platform::ListFiles(settings.spool.dir, zel::kSpoolSuffix)) {
    std::string text, why;
    zel::SpoolEntry entry;
    // Read without a claim, so that an entry in another process's hands
    // is listed too; each version of it is written whole.
    std::ifstream file(zel::platform::JoinPath(settings.spool.dir, name), std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // A failed open leaves the stream neither good nor at its end. This also happens when another
    // process removes the entry between the listing and the open.
    if (!file.good() && !file.eof()) why = "cannot read it";
    // A read error skips the parser, so its reason is the one shown; otherwise `why` comes from
    // ParseSpoolEntry.
    if (!why.empty() || !zel::ParseSpoolEntry(text, entry, why)) {
      std::cout << name << " unreadable=" << zel::Quoted(why) << "\n";
      continue;
    }
    ++waiting;
    std::string to;
    for (const std::string& r : entry.to) to += (to.empty() ? "<" : ",<") + zel::EntryAddress(r) + ">";
    // Both times are in seconds since the epoch: an entry queued at 1000 and listed at 1090 shows
    // "age=90s".
    std::cout << name << " from=" << zel::Field("<" + entry.from + ">") << " to=" << zel::Field(to)
              << " age=" << (now - entry.queued) << "s attempts=" << entry.attempts
              << " next=" << zel::UtcTime(entry.next);
    // The last failure's words end in its class (and dsn).
    if (!entry.history.empty()) std::cout << " last: " << entry.history.back();
    std::cout << "\n";
  }
  return waiting == 0 ? kExitDelivered : kExitTempFail;
}

int FlushSpool() {
  const zel::Settings settings = LoadSettingsOrExit(true);
  std::shared_ptr<zel::CDeliveryLog> log = OpenLog(settings);
  // Stays null when the settings name no dead-letter folder; the spool is given the pointer either
  // way.
  std::shared_ptr<zel::CDeadLetters> deadLetters;
  if (!settings.deadLetterDir.empty()) deadLetters = std::make_shared<zel::CDeadLetters>(settings.deadLetterDir);
  zel::CSpool spool(settings.spool, settings.security.mode, settings.charset, settings.heloName, log, deadLetters);
  zel::CSystemTransport transport = TransportFor(settings);
  const zel::platform::CutOff never;
  // Starts at the best code, so a flush that reports no outcome exits as delivered.
  int result = kExitDelivered;
  // Each reported outcome is turned into an exit code and Worse keeps the graver of the two, so a
  // later success cannot hide an earlier failure.
  spool.Flush(transport, never, [&](const zel::DeliveryOutcome& outcome) {
    result = Worse(result, ExitCodeForClass(ClassOf(FactsOf(outcome))));
  });
  return result;
}

}  // namespace zelmail_send
