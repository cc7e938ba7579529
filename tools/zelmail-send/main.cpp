// SPDX-License-Identifier: MIT
// zelmail-send: a small host program that loads the ZELMail library by
// path, as its hosts do, walks through the five calls to send one mail (or
// to resend kept ones), and tells its user how each went.
//
// The five exports report no outcome, so the program reads the library's
// delivery log: it points ZELMAIL_LOG at a file of its own for its run
// (unless ZELMAIL_LOG names a file already), waits for each mail's outcome
// line, copies the lines to standard error and exits as sendmail does.
// See kUsage (options.cpp) for the command line and the exit codes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "host_os.h"
#include "kept_mail.h"
#include "log_reader.h"
#include "options.h"
#include "spool_commands.h"
#include "zelmail.h"

namespace {

using namespace zelmail_send;

using InitFn = int(ZELMAIL_CALL*)(int);
using InitSmtpFn = int(ZELMAIL_CALL*)(const char*, unsigned);
using InitMapiFn = int(ZELMAIL_CALL*)(const char*, const char*, const char*);
using SendFn = int(ZELMAIL_CALL*)(const char*, const char*, const char*, const char*);
using DoneFn = void(ZELMAIL_CALL*)();

// The library's limits bound every delivery; this only guards against a
// library that never says how a mail went.
constexpr unsigned kOutcomePollMs = 20;
constexpr unsigned kOutcomePolls = 3600u * 1000u / kOutcomePollMs;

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

// Where the library's log goes for this run and how it is read back.
class DeliveryLogReader {
 public:
  DeliveryLogReader() {
    // As the program started with it: nothing here has changed it yet.
    const char* variable = std::getenv("ZELMAIL_LOG");
    const std::string chosen = variable != nullptr ? variable : "";
    if (chosen.empty() || chosen == "stderr") {
      temporary_ = MakeTemporaryFile();
      SetEnvironment("ZELMAIL_LOG", temporary_.empty() ? std::string("stderr") : temporary_);
      if (!temporary_.empty()) follower_ = std::make_unique<LogFollower>(temporary_, false);
      echo_ = true;
    } else if (chosen != "syslog" && chosen != "debug") {
      follower_ = std::make_unique<LogFollower>(chosen, true);
    }
  }
  ~DeliveryLogReader() {
    if (!temporary_.empty()) std::remove(temporary_.c_str());
  }
  DeliveryLogReader(const DeliveryLogReader&) = delete;
  DeliveryLogReader& operator=(const DeliveryLogReader&) = delete;

  bool CanRead() const { return follower_ != nullptr; }

  // After MAIL_Init: a library that logs has said which settings it read.
  void CheckLibraryLogs() {
    bool settings = false;
    for (const LogEvent& event : Events()) settings = settings || event.event == "settings";
    if (!settings) follower_.reset();
  }

  // The lines of the next mail, through its outcome; unseen when none came.
  MailOutcome AwaitOutcome() {
    MailOutcome outcome;
    for (unsigned polls = 0; follower_ && polls < kOutcomePolls; ++polls) {
      for (const LogEvent& event : Events()) {
        if (event.event == "refused") outcome.refused.push_back(event);
        if (!IsOutcome(event)) continue;
        outcome.seen = true;
        outcome.final = event;
        return outcome;
      }
      SleepMilliseconds(kOutcomePollMs);
    }
    return outcome;
  }

  // Lines written since the last look (copied to stderr, if ours to show).
  void Drain() { Events(); }

 private:
  std::vector<LogEvent> Events() {
    std::vector<LogEvent> events;
    if (!follower_) return events;
    for (const std::string& line : follower_->NewLines()) {
      LogEvent event;
      if (!ParseLogLine(line, ProcessId(), event)) continue;
      if (echo_) std::cerr << line << "\n";
      events.push_back(std::move(event));
    }
    return events;
  }

  std::string temporary_;
  std::unique_ptr<LogFollower> follower_;
  bool echo_ = false;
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

// The kept mails --resend names: the file, or the folder's .eml files in
// the order of their names (the order they failed in).
std::vector<std::string> KeptFiles(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::is_directory(path, error)) return {path};
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(path, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".eml") == 0 &&
        entry.is_regular_file(error))
      files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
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

int Resend(const Library& lib, DeliveryLogReader& log, const std::string& path) {
  int result = kExitDelivered;
  const auto worse = [&](int code) {
    if (result == kExitDelivered) result = code;
  };
  for (const std::string& file : KeptFiles(path)) {
    std::string text;
    KeptMail kept;
    if (!ReadFile(file, text)) {
      std::cerr << "zelmail-send: cannot read " << file << "\n";
      worse(kExitNoInput);
      continue;
    }
    if (!ParseKeptMail(text, kept)) {
      std::cerr << "zelmail-send: " << file << " is not a kept mail; left as it is\n";
      worse(kExitDataError);
      continue;
    }
    lib.send(RecipientList(kept.to).c_str(), kept.from.c_str(), kept.subject.c_str(), kept.body.c_str());
    const MailOutcome outcome = log.AwaitOutcome();
    const int code = ExitCodeFor(outcome);
    worse(code);
    if (code == kExitDelivered || (outcome.seen && !outcome.final.Word("kept").empty())) {
      // Delivered, or kept anew by the library with its new failure.
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
      std::cerr << "zelmail-send: " << file
                << (code == kExitDelivered ? ": delivered, removed\n" : ": failed again, kept anew\n");
    } else if (outcome.seen) {
      RecordNewFailure(kept, outcome);
      if (!OverwriteFile(file, KeptMailText(kept))) std::cerr << "zelmail-send: cannot update " << file << "\n";
      std::cerr << "zelmail-send: " << file << ": failed again, kept\n";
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

  DeliveryLogReader log;  // before the library loads: it reads ZELMAIL_LOG at MAIL_Init
  if (resend && !log.CanRead()) Fail(kExitUsage, "--resend needs ZELMAIL_LOG unset, stderr or a file");
  const Library lib = Load(opt.Has("library") ? opt.Get("library") : DefaultLibraryPath());

  if (lib.init(opt.Has("service") ? 1 : 0) != 1) Fail(kExitSoftware, "MAIL_Init refused");
  log.CheckLibraryLogs();
  // A started mailer is stopped before giving up, as a host should.
  auto Refused = [&](const std::string& message) {
    lib.done();
    log.Drain();
    Fail(kExitUnavailable, message);
  };
  if (viaMapi) {
    if (lib.initMapi(opt.Get("mapi").c_str(), opt.Get("profile").c_str(), password.c_str()) != 1)
      Refused("MAIL_InitMAPI refused the MAPI library " + opt.Get("mapi"));
  } else {
    if (lib.initSmtp(opt.Get("server").c_str(), port) != 1)
      Refused("MAIL_InitSMTP refused the server " + opt.Get("server"));
  }

  int result = kExitDelivered;
  if (resend) {
    if (!log.CanRead()) Refused("this library keeps no delivery log to resend with");
    result = Resend(lib, log, opt.Get("resend"));
  } else {
    lib.send(RecipientList(RecipientEntries(opt.All("to"))).c_str(), from.c_str(),
             opt.Get("subject").c_str(), body.c_str());
    // Without a log to read (it goes to syslog, or there is none), MAIL_Done
    // below still delivers the queued mail before it returns.
    if (log.CanRead()) result = ExitCodeFor(log.AwaitOutcome());
  }
  lib.done();
  log.Drain();
  UnloadLibrary(lib.handle);
  return result;
}
