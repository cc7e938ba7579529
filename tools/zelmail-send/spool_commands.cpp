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
#include "log_reader.h"
#include "platform/cut_off.h"
#include "platform/private_files.h"

namespace zelmail_send {
namespace {

// The settings as the library reads them; exits when they do not name a spool.
zel::Settings SpoolSettings() {
  zel::LoadedSettings loaded = zel::LoadSystemSettings();
  if (!loaded.refusal.empty()) {
    std::cerr << "zelmail-send: settings refused: " << loaded.refusal << "\n";
    std::exit(kExitConfig);
  }
  if (loaded.settings.spool.dir.empty()) {
    std::cerr << "zelmail-send: the settings file names no spool_dir\n";
    std::exit(kExitConfig);
  }
  return loaded.settings;
}

// A worse class wins: refused for good, then for now, then delivered.
int Worse(int a, int b) {
  const auto rank = [](int code) {
    switch (code) {
      case kExitDelivered: return 0;
      case kExitTempFail: return 1;
      case kExitUnavailable: return 2;
      default: return 3;
    }
  };
  return rank(b) > rank(a) ? b : a;
}

MailFacts FactsOf(const zel::DeliveryOutcome& outcome) {
  MailFacts facts;
  facts.sent = outcome.sent;
  for (const zel::RefusedRecipient& r : outcome.refused)
    (r.failureClass == zel::FailureClass::Permanent ? facts.refusedForGood : facts.refusedForNow) = true;
  facts.step = zel::StepName(outcome.failedStep);
  facts.failureClass = zel::ClassName(outcome.failureClass);
  return facts;
}

}  // namespace

int ListSpool() {
  const zel::Settings settings = SpoolSettings();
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
    if (!file.good() && !file.eof()) why = "cannot read it";
    if (!why.empty() || !zel::ParseSpoolEntry(text, entry, why)) {
      std::cout << name << " unreadable=" << zel::Quoted(why) << "\n";
      continue;
    }
    ++waiting;
    std::string to;
    for (const std::string& r : entry.to) to += (to.empty() ? "<" : ",<") + zel::EntryAddress(r) + ">";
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
  const zel::Settings settings = SpoolSettings();
  std::string why;
  std::shared_ptr<zel::CDeliveryLog> log =
      zel::CDeliveryLog::Open(settings.log.empty() ? std::string("stderr") : settings.log, why);
  if (!log) std::cerr << "zelmail-send: " << why << "; no delivery log\n";
  std::shared_ptr<zel::CDeadLetters> deadLetters;
  if (!settings.deadLetterDir.empty()) deadLetters = std::make_shared<zel::CDeadLetters>(settings.deadLetterDir);
  zel::CSpool spool(settings.spool, settings.security.mode, settings.charset, settings.heloName, log, deadLetters);
  zel::CSystemTransport transport({}, zel::SmtpOptions{settings.heloName, settings.charset, settings.security});
  const zel::platform::CutOff never;
  int result = kExitDelivered;
  spool.Flush(transport, never, [&](const zel::DeliveryOutcome& outcome) {
    result = Worse(result, ExitCodeForClass(ClassOf(FactsOf(outcome))));
  });
  return result;
}

}  // namespace zelmail_send
