// SPDX-License-Identifier: MIT

#include "resend.h"

#include <chrono>
#include <iostream>
#include <vector>

#include "exit_codes.h"
#include "host_os.h"
#include "in_process.h"
#include "library/dead_letter.h"
#include "library/delivery_line.h"
#include "platform/cut_off.h"
#include "record/kept_record.h"

namespace zelmail_send {
namespace {

// The kept file after a try that did not reach everyone: the recipients
// still due (for a mail that went, the refused ones), and the failures of
// the earlier tries followed by this one's.
void RecordNewFailure(zel::KeptRecord& kept, const zel::DeliveryOutcome& outcome) {
  std::vector<std::string> refused;
  for (const zel::RefusedRecipient& r : outcome.refused) {
    kept.history.push_back(zel::RefusedWords(r));
    for (const std::string& entry : kept.to)
      if (zel::EntryAddress(entry) == r.address) refused.push_back(entry);
  }
  if (outcome.sent)
    kept.to = refused;
  else
    kept.history.push_back(zel::FailureWords(outcome));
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
  const std::string destination = zel::SmtpDestination(server, port);
  // Each line goes to the log, and, when the log is not on standard error
  // already, to the user without where it went (the command line said).
  const auto write = [&](const std::string& line, const std::string& shown, bool warning) {
    if (log) log->Write(line, warning);
    if (show) std::cerr << "zelmail-send: " << shown << "\n";
  };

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
    zel::KeptRecord kept;
    if (!ReadKeptFile(file, zel::kMaxRecordBytes, text, why)) {
      std::cerr << "zelmail-send: " << file << ": " << why << "; left as it is\n";
      result = firstFailure(kExitNoInput);
      continue;
    }
    const zel::RecordRead read = zel::ReadRecord(text, kept, why);
    text = std::string();
    if (read != zel::RecordRead::kRead) {
      std::cerr << "zelmail-send: " << file << " is not a kept mail (" << why << "); left as it is\n";
      result = firstFailure(kExitDataError);
      continue;
    }
    // The spool's own entries are its to send, bound to their server and
    // sign-in: --flush sends them.
    if (kept.spool) {
      std::cerr << "zelmail-send: " << file << " is a spool entry (zelmail-send --flush sends it); left as it is\n";
      result = firstFailure(kExitDataError);
      continue;
    }
    zel::ComposedMail mail{kept.from, {}, std::move(kept.header), std::move(kept.body)};
    for (const std::string& entry : kept.to) mail.recipients.push_back(zel::EntryAddress(entry));
    const auto start = std::chrono::steady_clock::now();
    const zel::DeliveryOutcome outcome = transport.DeliverComposedViaSmtp(server, port, mail, never);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    kept.header = std::move(mail.header);
    kept.body = std::move(mail.body);
    const std::string where = zel::SmtpWhere(destination, kept.from);
    for (const zel::RefusedRecipient& r : outcome.refused)
      write(zel::RefusedLine(where, r), "refused " + zel::RefusedWords(r), true);
    const std::string words =
        zel::RecipientsAndFailure(outcome, zel::AddressList(kept.to)) + " resent=" + zel::Field(file);
    write(zel::DeliveryLine(outcome, where, words, took), zel::DeliveryLine(outcome, {}, words, took),
          !outcome.sent || !outcome.refused.empty());
    const int code = ExitCodeForClass(ClassOf(FactsOf(outcome)));
    result = firstFailure(code);
    if (outcome.sent && outcome.refused.empty()) {
      if (!RemoveFile(file)) std::cerr << "zelmail-send: cannot remove " << file << "\n";
      std::cerr << "zelmail-send: " << file << ": delivered, removed\n";
      continue;
    }
    RecordNewFailure(kept, outcome);
    const std::string updated = zel::RecordText(kept);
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
