// SPDX-License-Identifier: MIT
// zelmail-send: a small host program that loads the ZELMail library by
// path, as its hosts do, walks through the five calls to send one mail (or
// to resend kept ones), and tells its user how each went.
//
// The five exports report no outcome, so the program asks the library for
// its outcome channel (outcome_channel.h), a private file in which each
// mail's fate is written under the number the program handed it at, and
// exits as sendmail does by what it says there, wherever the delivery log
// goes. For its user it points ZELMAIL_LOG at a file of its own (unless
// ZELMAIL_LOG names another target) and copies the log's lines to
// standard error.
// See kUsage (options.cpp) for the command line and the exit codes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "host_os.h"
#include "kept_mail.h"
#include "log_reader.h"
#include "outcome_channel.h"
#include "options.h"
#include "platform/secret_protection.h"
#include "probe.h"
#include "spool_commands.h"
#include "zelmail.h"

namespace {

using namespace zelmail_send;

using InitFn = int(ZELMAIL_CALL*)(int);
using InitSmtpFn = int(ZELMAIL_CALL*)(const char*, unsigned);
using InitMapiFn = int(ZELMAIL_CALL*)(const char*, const char*, const char*);
using SendFn = int(ZELMAIL_CALL*)(const char*, const char*, const char*, const char*);
using DoneFn = void(ZELMAIL_CALL*)();

[[noreturn]] void Fail(int code, const std::string& message) {
  std::cerr << "zelmail-send: " << message << "\n";
  std::exit(code);
}

std::string ReadAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  text = ReadAll(file);
  return true;
}

template <typename F>
F Bind(void* library, const char* name) {
  auto f = reinterpret_cast<F>(FindExport(library, name));
  if (f == nullptr) Fail(kExitUnavailable, std::string("the library has no export ") + name);
  return f;
}

// The library's log of this run on standard error, when ZELMAIL_LOG asks
// for stderr or nothing: the log goes to a file of the program's own, whose
// lines of this process are copied.
class LogEcho {
 public:
  LogEcho() {
    // As the program started with it: nothing here has changed it yet.
    const char* variable = std::getenv("ZELMAIL_LOG");
    const std::string chosen = variable != nullptr ? variable : "";
    if (!chosen.empty() && chosen != "stderr") return;
    temporary_ = MakeTemporaryFile();
    SetEnvironment("ZELMAIL_LOG", temporary_.empty() ? std::string("stderr") : temporary_);
    if (!temporary_.empty()) follower_ = std::make_unique<LogFollower>(temporary_, false);
  }
  ~LogEcho() {
    if (!temporary_.empty()) std::remove(temporary_.c_str());
  }
  LogEcho(const LogEcho&) = delete;
  LogEcho& operator=(const LogEcho&) = delete;

  // Copies the lines written since the last look.
  void Drain() {
    if (!follower_) return;
    for (const std::string& line : follower_->NewLines()) {
      LogEvent event;
      if (ParseLogLine(line, ProcessId(), event)) std::cerr << line << "\n";
    }
  }

 private:
  std::string temporary_;
  std::unique_ptr<LogFollower> follower_;
};

struct Library {
  void* handle = nullptr;
  InitFn init = nullptr;
  InitSmtpFn initSmtp = nullptr;
  InitMapiFn initMapi = nullptr;
  SendFn send = nullptr;
  DoneFn done = nullptr;
};

Library Load(const std::string& path) {
  Library lib;
  std::string loadError;
  lib.handle = LoadLibraryByPath(path, loadError);
  if (lib.handle == nullptr) Fail(kExitUnavailable, "cannot load the library " + path + ": " + loadError);
  lib.init = Bind<InitFn>(lib.handle, "MAIL_Init");
  lib.initSmtp = Bind<InitSmtpFn>(lib.handle, "MAIL_InitSMTP");
  lib.initMapi = Bind<InitMapiFn>(lib.handle, "MAIL_InitMAPI");
  lib.send = Bind<SendFn>(lib.handle, "MAIL_SendPlainMailQueued");
  lib.done = Bind<DoneFn>(lib.handle, "MAIL_Done");
  return lib;
}

// Updates a kept mail that failed again: its new failures, and for a mail
// that reached some recipients, only the ones refused.
void RecordNewFailure(KeptMail& kept, const MailOutcome& outcome) {
  kept.failures.clear();
  std::vector<std::string> refusedEntries;
  for (const LogEvent& r : outcome.refused) {
    const std::string address = EntryAddress(r.Word("rcpt"));
    for (const std::string& entry : kept.to)
      if (EntryAddress(entry) == address) refusedEntries.push_back(entry);
    kept.failures.push_back("step=" + r.Word("step") + " rcpt=" + r.Word("rcpt") + " reply=" + r.Word("reply") +
                            " class=" + r.Word("class"));
  }
  if (outcome.final.event == "sent")
    kept.to = refusedEntries;
  else if (outcome.final.event == "failed")
    kept.failures.push_back("step=" + outcome.final.Word("step") + " reply=" + outcome.final.Word("reply") +
                            " class=" + outcome.final.Word("class"));
  else
    kept.failures.push_back("dropped reason=" + outcome.final.Word("reason"));
}

// The copy that the library kept of a mail that failed again, when the
// channel names one that is there and reads as a kept mail.
bool KeptAnew(const MailOutcome& outcome, const std::string& file) {
  const std::string path = ValueText(outcome.final.Word("kept"));
  std::string text, why;
  KeptMail copy;
  return !path.empty() && path != file && ReadKeptFile(path, text, why) && ParseKeptMail(text, copy);
}

// Each kept file is handed to the library as the next mail; its number
// names it on the outcome channel. A file goes only when that very mail was
// delivered to every recipient, or when the library kept it anew (a copy
// that is there, with the new failure); otherwise it stays.
int Resend(const Library& lib, OutcomeChannel& channel, LogEcho& log, const std::string& path) {
  int result = kExitDelivered;
  const auto worse = [&](int code) {
    if (result == kExitDelivered) result = code;
  };
  std::vector<std::string> files;
  std::string why;
  if (!ListKeptFiles(path, files, why)) {
    std::cerr << "zelmail-send: " << path << ": " << why << "; nothing resent\n";
    return kExitNoInput;
  }
  std::uint64_t mails = 0;
  for (const std::string& file : files) {
    std::string text;
    KeptMail kept;
    if (!ReadKeptFile(file, text, why)) {
      std::cerr << "zelmail-send: " << file << ": " << why << "; left as it is\n";
      worse(kExitNoInput);
      continue;
    }
    // The library takes C strings: a NUL byte would cut the mail short.
    if (text.find('\0') != std::string::npos || !ParseKeptMail(text, kept)) {
      std::cerr << "zelmail-send: " << file << " is not a kept mail"
                << (text.find('\0') != std::string::npos ? " (it holds a NUL byte)" : "") << "; left as it is\n";
      worse(kExitDataError);
      continue;
    }
    lib.send(RecipientList(kept.to).c_str(), kept.from.c_str(), kept.subject.c_str(), kept.body.c_str());
    const MailOutcome outcome = channel.Await(++mails);
    log.Drain();
    const int code = ExitCodeFor(outcome);
    worse(code);
    const bool delivered = code == kExitDelivered && outcome.final.event == "sent" && outcome.refused.empty();
    if (delivered || (outcome.seen && KeptAnew(outcome, file))) {
      if (!RemoveFile(file)) std::cerr << "zelmail-send: cannot remove " << file << "\n";
      std::cerr << "zelmail-send: " << file
                << (delivered ? ": delivered, removed\n"
                              : ": failed again, kept anew as " + ValueText(outcome.final.Word("kept")) + "\n");
    } else if (outcome.seen) {
      RecordNewFailure(kept, outcome);
      if (!OverwriteFile(file, KeptMailText(kept))) std::cerr << "zelmail-send: cannot update " << file << "\n";
      std::cerr << "zelmail-send: " << file << ": failed again, kept\n";
    } else {
      std::cerr << "zelmail-send: " << file << ": no outcome came; left as it is\n";
    }
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::string error;
  if (!ParseOptions(argc, argv, opt, error) || !CheckOptions(opt, error))
    Fail(kExitUsage, error + " (see --help)");
  if (opt.Has("help")) {
    std::cout << kUsage;
    return 0;
  }
  if (opt.Has("version")) {
    std::cout << "zelmail-send " ZELMAIL_VERSION "\n";
    return 0;
  }
  if (opt.Has("protect")) {
    // The secret comes on standard input, so that it shows in no process list.
    UseBinaryStdin();
    std::string secret = ReadAll(std::cin);
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    if (secret.empty() || secret.find_first_of("\r\n") != std::string::npos)
      Fail(kExitDataError, "--protect reads one secret, on one line, from standard input");
    std::string sealed, why;
    if (!zel::platform::ProtectSecret(secret, sealed, why)) Fail(kExitUnavailable, why);
    std::cout << sealed << "\n";
    return kExitDelivered;
  }
  if (opt.Has("probe")) {
    const unsigned probePort = opt.Has("port") ? static_cast<unsigned>(std::stoul(opt.Get("port"))) : 25;
    return Probe(opt.Get("server"), probePort == 0 ? 25 : probePort);
  }
  if (opt.Has("spool")) return ListSpool();
  if (opt.Has("flush")) return FlushSpool();
  const bool viaMapi = opt.Has("mapi");
  const bool resend = opt.Has("resend");
  // The exports pass no sender to MAPI: it sends as the MAPI library's own.
  if (viaMapi && opt.Has("from"))
    std::cerr << "zelmail-send: --from is not used with --mapi; the MAPI library sends as its own sender\n";
  const std::string from = viaMapi ? std::string() : opt.Get("from");
  const unsigned port = opt.Has("port") && !viaMapi ? static_cast<unsigned>(std::stoul(opt.Get("port"))) : 25;

  std::string body;
  if (!resend && (!opt.Has("body") || opt.Get("body") == "-")) {
    UseBinaryStdin();
    body = ReadAll(std::cin);
  } else if (!resend && !ReadFile(opt.Get("body"), body)) {
    Fail(kExitNoInput, "cannot read " + opt.Get("body"));
  }
  // The password is read from a file so that it shows in no process list.
  std::string password;
  if (opt.Has("password-file")) {
    std::ifstream file(opt.Get("password-file"), std::ios::binary);
    if (!file) Fail(kExitNoInput, "cannot read " + opt.Get("password-file"));
    std::getline(file, password);
  }

  // Both before the library loads: it reads ZELMAIL_LOG and
  // ZELMAIL_OUTCOMES at MAIL_Init.
  LogEcho log;
  OutcomeChannel channel;
  const Library lib = Load(opt.Has("library") ? opt.Get("library") : DefaultLibraryPath());

  if (lib.init(opt.Has("service") ? 1 : 0) != 1) Fail(kExitSoftware, "MAIL_Init refused");
  // A started mailer is stopped before giving up, as a host should.
  auto Stop = [&](int code, const std::string& message) {
    lib.done();
    log.Drain();
    Fail(code, message);
  };
  // Without the channel nothing could say how a mail went: none is sent.
  if (!channel.Opened()) Stop(kExitSoftware, "the library opened no outcome channel; nothing sent");
  const auto Refused = [&](const std::string& message) { Stop(kExitUnavailable, message); };
  if (viaMapi) {
    if (lib.initMapi(opt.Get("mapi").c_str(), opt.Get("profile").c_str(), password.c_str()) != 1)
      Refused("MAIL_InitMAPI refused the MAPI library " + opt.Get("mapi"));
  } else {
    if (lib.initSmtp(opt.Get("server").c_str(), port) != 1)
      Refused("MAIL_InitSMTP refused the server " + opt.Get("server"));
  }

  int result = kExitDelivered;
  if (resend) {
    result = Resend(lib, channel, log, opt.Get("resend"));
  } else {
    lib.send(RecipientList(RecipientEntries(opt.All("to"))).c_str(), from.c_str(),
             opt.Get("subject").c_str(), body.c_str());
    result = ExitCodeFor(channel.Await(1));
  }
  lib.done();
  log.Drain();
  UnloadLibrary(lib.handle);
  return result;
}
