// SPDX-License-Identifier: MIT

#include "resend.h"

#include <algorithm>
#include <iostream>
#include <vector>

#include "exit_codes.h"
#include "host_os.h"
#include "in_process.h"
#include "kept_mail.h"
#include "library/dead_letter.h"
#include "platform/cut_off.h"
#include "smtp/smtp_delivery.h"

namespace zelmail_send {
namespace {

// The kept file after a try that did not reach everyone: the recipients
// still due (for a mail that went, the refused ones), and the failures of
// the earlier tries followed by this one's.
void RecordNewFailure(KeptMail& kept, const zel::DeliveryOutcome& outcome) {
  std::vector<std::string> refused;
  for (const zel::RefusedRecipient& r : outcome.refused) {
    kept.failures.push_back(zel::RefusedWords(r));
    for (const std::string& entry : kept.to)
      if (EntryAddress(entry) == r.address) refused.push_back(entry);
  }
  if (outcome.sent)
    kept.to = refused;
  else
    kept.failures.push_back(zel::FailureWords(outcome));
}

// Each line goes to the log with `where` after its event, and, when the
// log is not on standard error already, to the user without it.
void LogOutcome(zel::CDeliveryLog* log, bool show, const std::string& where, const KeptMail& kept,
                const std::string& file, const zel::DeliveryOutcome& outcome) {
  const auto write = [&](const std::string& event, const std::string& words, bool warning) {
    if (log != nullptr) log->Write(event + " " + where + " " + words, warning);
    if (show) std::cerr << "zelmail-send: " << event << " " << words << "\n";
  };
  for (const zel::RefusedRecipient& r : outcome.refused) write("refused", zel::RefusedWords(r), true);
  std::string to;
  for (const std::string& entry : kept.to) {
    // Piece by piece here and below: GCC 12 at -O3 misreads a literal +
    // std::string as an overlapping copy (-Wrestrict).
    to += to.empty() ? "<" : ",<";
    to += EntryAddress(entry);
    to += '>';
  }
  std::string words = "to=";
  words.append(zel::Field(to));
  if (!outcome.sent) words.append(" ").append(zel::FailureWords(outcome));
  words.append(" resent=").append(zel::Field(file));
  if (!outcome.security.empty()) words.append(" security=").append(zel::Quoted(outcome.security));
  write(outcome.sent ? "sent" : "failed", words, !outcome.sent || !outcome.refused.empty());
}

}  // namespace

int ResendKept(const std::string& server, unsigned port, const std::string& path) {
  const zel::Settings settings = LoadSettingsOrExit(false);
  const std::shared_ptr<zel::CDeliveryLog> log = OpenLog(settings);
  const bool show = !log || !LogIsStandardError(settings);
  zel::CSystemTransport transport = TransportFor(settings);
  std::unique_ptr<zel::CDeadLetters> deadLetters;
  if (!settings.deadLetterDir.empty()) deadLetters = std::make_unique<zel::CDeadLetters>(settings.deadLetterDir);
  const zel::platform::CutOff never;
  const std::string destination = (server.find(':') != std::string::npos ? "[" + server + "]" : server) + ":" +
                                  std::to_string(port);

  // The first file that did not go says how the run went.
  int result = kExitDelivered;
  const auto firstFailure = [&](int code) { return result == kExitDelivered ? code : result; };
  std::vector<std::string> files;
  std::string why;
  if (!ListKeptFiles(path, files, why)) {
    std::cerr << "zelmail-send: " << path << ": " << why << "; nothing resent\n";
    return kExitNoInput;
  }
  for (const std::string& file : files) {
    std::string text;
    KeptMail kept;
    zel::ComposedMail mail;
    if (!ReadKeptFile(file, text, why)) {
      std::cerr << "zelmail-send: " << file << ": " << why << "; left as it is\n";
      result = firstFailure(kExitNoInput);
      continue;
    }
    // A NUL byte is in no mail the library keeps: a file that holds one
    // is not taken for one.
    const bool nul = text.find('\0') != std::string::npos;
    if (nul || !ParseKeptMail(text, kept) || !zel::SplitComposed(kept.mail, mail.header, mail.body)) {
      std::cerr << "zelmail-send: " << file << " is not a kept mail" << (nul ? " (it holds a NUL byte)" : "")
                << "; left as it is\n";
      result = firstFailure(kExitDataError);
      continue;
    }
    mail.from = kept.from;
    for (const std::string& entry : kept.to) mail.recipients.push_back(EntryAddress(entry));
    const zel::DeliveryOutcome outcome = transport.DeliverComposedViaSmtp(server, port, mail, never);
    LogOutcome(log.get(), show, "mode=smtp server=" + zel::Field(destination) + " from=" + zel::Field("<" + kept.from + ">"),
               kept, file, outcome);
    const int code = ExitCodeForClass(ClassOf(FactsOf(outcome)));
    result = firstFailure(code);
    if (outcome.sent && outcome.refused.empty()) {
      if (!RemoveFile(file)) std::cerr << "zelmail-send: cannot remove " << file << "\n";
      std::cerr << "zelmail-send: " << file << ": delivered, removed\n";
      continue;
    }
    RecordNewFailure(kept, outcome);
    const std::string updated = KeptMailText(kept);
    // Kept anew in the dead-letter folder, the file resent gives way to
    // that copy; else it is brought up to date where it is.
    if (deadLetters) {
      const std::string copy = deadLetters->Keep(updated, why);
      if (!copy.empty()) {
        if (!RemoveFile(file)) std::cerr << "zelmail-send: cannot remove " << file << "\n";
        std::cerr << "zelmail-send: " << file << ": failed again, kept anew as " << copy << "\n";
        continue;
      }
    }
    if (!OverwriteFile(file, updated)) std::cerr << "zelmail-send: cannot update " << file << "\n";
    std::cerr << "zelmail-send: " << file << ": failed again, kept\n";
  }
  return result;
}

}  // namespace zelmail_send
