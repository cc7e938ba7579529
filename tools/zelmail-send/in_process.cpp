// SPDX-License-Identifier: MIT

#include "in_process.h"

#include <cstdlib>
#include <iostream>

#include "exit_codes.h"
#include "library/session_options.h"

namespace zelmail_send {

// Gives the commands that deliver mail in this program their settings, log and SMTP transport, and
// brings each result into the terms log_reader.cpp uses. LoadSettingsOrExit comes first, as
// OpenLog and TransportFor take its Settings, and it ends the process itself instead of returning
// an error. FactsOf makes MailFacts of a DeliveryOutcome, which ClassOf and ExitCodeForClass can
// turn into an exit code; Worse merges two such codes.
zel::Settings LoadSettingsOrExit(bool needSpool) {
  zel::LoadedSettings loaded = zel::LoadSystemSettings();
  for (const std::string& note : loaded.notes) std::cerr << "zelmail-send: settings problem: " << note << "\n";
  if (!loaded.refusal.empty()) {
    std::cerr << "zelmail-send: settings refused: " << loaded.refusal << "; nothing sent\n";
    // A passing cause (descriptors, memory): the same command may work soon.
    std::exit(loaded.refusalPasses ? kExitTempFail : kExitConfig);
  }
  if (needSpool && loaded.settings.spool.dir.empty()) {
    std::cerr << "zelmail-send: the settings file names no spool_dir\n";
    std::exit(kExitConfig);
  }
  return loaded.settings;
}

bool LogIsStandardError(const zel::Settings& settings) { return settings.log.empty() || settings.log == "stderr"; }

std::shared_ptr<zel::CDeliveryLog> OpenLog(const zel::Settings& settings) {
  std::string why;
  std::shared_ptr<zel::CDeliveryLog> log =
      zel::CDeliveryLog::Open(LogIsStandardError(settings) ? std::string("stderr") : settings.log, why);
  if (!log) std::cerr << "zelmail-send: " << why << "; no delivery log\n";
  return log;
}

zel::CSystemTransport TransportFor(const zel::Settings& settings) {
  zel::SmtpOptions options = zel::SessionOptions(settings);
  // One mail, or the spool's few, per run: no connection is kept.
  options.reuse = zel::SmtpReuse{};
  return zel::CSystemTransport({}, std::move(options));
}

MailFacts FactsOf(const zel::DeliveryOutcome& outcome) {
  MailFacts facts;
  facts.sent = outcome.sent;
  // Whatever is not Permanent counts as refused for now, an unknown class included. Both flags can
  // end up true; ClassOf then lets the refusal for good win.
  for (const zel::RefusedRecipient& r : outcome.refused)
    (r.failureClass == zel::FailureClass::Permanent ? facts.refusedForGood : facts.refusedForNow) = true;
  facts.step = zel::StepName(outcome.failedStep);
  facts.failureClass = zel::ClassName(outcome.failureClass);
  return facts;
}

// Compares ranks, since the numbers do not follow severity: Worse(75, 69) is 69. Codes without a
// rank of their own share 3, and on a tie a stays: Worse(67, 78) is 67.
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

}  // namespace zelmail_send
