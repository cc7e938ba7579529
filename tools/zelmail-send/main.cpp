// SPDX-License-Identifier: MIT
// zelmail-send: a small host program that loads the ZELMail library by
// path, as its hosts do, walks through the five calls to send one mail (or
// to resend kept ones), and tells its user how each went.
//
// The five exports report no outcome, so the program asks the library for
// its outcome channel (outcome_channel.h), a private file in which each
// mail's fate is written under the number the program handed it at, and
// exits as sendmail does by what it says there. The delivery log is left
// where ZELMAIL_LOG or the settings file sends it, the administrator's
// log included; the program shows its user the outcome on standard error
// from the channel, unless the log already goes there.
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
#include "log_reader.h"
#include "outcome_channel.h"
#include "options.h"
#include "platform/secret_protection.h"
#include "probe.h"
#include "resend.h"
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
    return Probe(opt.Get("server"), probePort == 0 ? 25 : probePort, opt.Has("library") ? opt.Get("library") : "");
  }
  if (opt.Has("spool")) return ListSpool();
  if (opt.Has("flush")) {
    const unsigned flushPort = opt.Has("port") ? static_cast<unsigned>(std::stoul(opt.Get("port"))) : 25;
    return FlushSpool(opt.Get("server"), flushPort == 0 ? 25 : flushPort);
  }
  const bool viaMapi = opt.Has("mapi");
  const bool resend = opt.Has("resend");
  const unsigned port = opt.Has("port") && !viaMapi ? static_cast<unsigned>(std::stoul(opt.Get("port"))) : 25;
  // Kept mails go as they were kept, through the core's own path for
  // composed mails: the five exports would compose them anew.
  if (resend) return ResendKept(opt.Get("server"), port != 0 ? port : 25, opt.Get("resend"));
  // The exports pass no sender to MAPI: it sends as the MAPI library's own.
  if (viaMapi && opt.Has("from"))
    std::cerr << "zelmail-send: --from is not used with --mapi; the MAPI library sends as its own sender\n";
  const std::string from = viaMapi ? std::string() : opt.Get("from");

  std::string body;
  if (!opt.Has("body") || opt.Get("body") == "-") {
    UseBinaryStdin();
    body = ReadAll(std::cin);
  } else if (!ReadFile(opt.Get("body"), body)) {
    Fail(kExitNoInput, "cannot read " + opt.Get("body"));
  }
  // The password is read from a file so that it shows in no process list.
  std::string password;
  if (opt.Has("password-file")) {
    std::ifstream file(opt.Get("password-file"), std::ios::binary);
    if (!file) Fail(kExitNoInput, "cannot read " + opt.Get("password-file"));
    std::getline(file, password);
  }

  // Before the library loads: it reads ZELMAIL_OUTCOMES at MAIL_Init.
  OutcomeChannel channel;
  const Library lib = Load(opt.Has("library") ? opt.Get("library") : DefaultLibraryPath());

  if (lib.init(opt.Has("service") ? 1 : 0) != 1) Fail(kExitSoftware, "MAIL_Init refused");
  // A started mailer is stopped before giving up, as a host should.
  auto Stop = [&](int code, const std::string& message) {
    lib.done();
    Fail(code, message);
  };
  // Without the channel nothing could say how a mail went: none is sent.
  if (!channel.Opened()) Stop(kExitSoftware, "the library opened no outcome channel; nothing sent");
  // Whatever the log's target, the user at the screen learns what was
  // wrong with the settings.
  for (const std::string& line : channel.UnseenSettingsLines()) std::cerr << "zelmail-send: settings " << line << "\n";
  const auto Refused = [&](const std::string& message) { Stop(kExitUnavailable, message); };
  if (viaMapi) {
    if (lib.initMapi(opt.Get("mapi").c_str(), opt.Get("profile").c_str(), password.c_str()) != 1)
      Refused("MAIL_InitMAPI refused the MAPI library " + opt.Get("mapi"));
  } else {
    if (lib.initSmtp(opt.Get("server").c_str(), port) != 1)
      Refused("MAIL_InitSMTP refused the server " + opt.Get("server"));
  }

  lib.send(RecipientList(RecipientEntries(opt.All("to"))).c_str(), from.c_str(), opt.Get("subject").c_str(),
           body.c_str());
  const MailOutcome outcome = channel.Await(1);
  // The channel's words are the log's, which never hold a secret.
  if (!channel.LogOnStandardError())
    for (const std::string& line : outcome.shown) std::cerr << "zelmail-send: " << line << "\n";
  lib.done();
  UnloadLibrary(lib.handle);
  return ExitCodeFor(outcome);
}
