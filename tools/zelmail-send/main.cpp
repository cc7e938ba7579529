// zelmail-send: a small host program that loads the ZELMail library by
// path, as its hosts do, and walks through the five calls to send one mail.
//
//   zelmail-send [--library PATH] --server HOST [--port N] --from ADDR
//                --to "LIST" [--subject TEXT] [--body FILE] [--mapi PATH
//                --profile P --password-file F] [--service]
//
// The body comes from FILE, or from standard input when FILE is "-" or no
// --body is given.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "host_os.h"
#include "zelmail.h"

namespace {

using namespace zelmail_send;

using InitFn = int(ZELMAIL_CALL*)(int);
using InitSmtpFn = int(ZELMAIL_CALL*)(const char*, unsigned);
using InitMapiFn = int(ZELMAIL_CALL*)(const char*, const char*, const char*);
using SendFn = int(ZELMAIL_CALL*)(const char*, const char*, const char*, const char*);
using DoneFn = void(ZELMAIL_CALL*)();

[[noreturn]] void Fail(const std::string& message) {
  std::cerr << "zelmail-send: " << message << "\n";
  std::exit(1);
}

std::string ReadAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <typename F>
F Bind(void* library, const char* name) {
  auto f = reinterpret_cast<F>(FindExport(library, name));
  if (f == nullptr) Fail(std::string("the library has no export ") + name);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  bool service = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--service") {
      service = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << "usage: zelmail-send [--library PATH] --server HOST [--port N] --from ADDR\n"
                   "       --to LIST [--subject TEXT] [--body FILE|-]\n"
                   "       [--mapi LIBRARY [--profile NAME] [--password-file FILE]] [--service]\n";
      return 0;
    } else if (arg.rfind("--", 0) == 0 && i + 1 < argc) {
      opt[arg.substr(2)] = argv[++i];
    } else {
      Fail("unknown or incomplete option " + arg + " (see --help)");
    }
  }
  const bool viaMapi = opt.count("mapi") != 0;
  if (opt["to"].empty()) Fail("--to is required");
  if (!viaMapi && opt["server"].empty()) Fail("--server is required (or --mapi)");

  unsigned long port = 25;
  if (!viaMapi && opt.count("port") != 0) {
    const std::string& text = opt["port"];
    port = std::strtoul(text.c_str(), nullptr, 10);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 5 ||
        port > 65535)
      Fail("--port must be a number from 0 to 65535 (0 means 25), not \"" + text + "\"");
  }

  std::string body;
  if (opt.count("body") == 0 || opt["body"] == "-") {
    UseBinaryStdin();
    body = ReadAll(std::cin);
  } else {
    std::ifstream file(opt["body"], std::ios::binary);
    if (!file) Fail("cannot read " + opt["body"]);
    body = ReadAll(file);
  }
  // The password is read from a file so that it shows in no process list.
  std::string password;
  if (opt.count("password-file") != 0) {
    std::ifstream file(opt["password-file"], std::ios::binary);
    if (!file) Fail("cannot read " + opt["password-file"]);
    std::getline(file, password);
  }

  const std::string libraryPath = opt.count("library") ? opt["library"] : DefaultLibraryPath();
  std::string loadError;
  void* library = LoadLibraryByPath(libraryPath, loadError);
  if (library == nullptr) Fail("cannot load the library " + libraryPath + ": " + loadError);

  auto init = Bind<InitFn>(library, "MAIL_Init");
  auto initSmtp = Bind<InitSmtpFn>(library, "MAIL_InitSMTP");
  auto initMapi = Bind<InitMapiFn>(library, "MAIL_InitMAPI");
  auto send = Bind<SendFn>(library, "MAIL_SendPlainMailQueued");
  auto done = Bind<DoneFn>(library, "MAIL_Done");

  if (init(service ? 1 : 0) != 1) Fail("MAIL_Init refused");
  // A started mailer is stopped before giving up, as a host should.
  auto Refused = [&](const std::string& message) {
    done();
    Fail(message);
  };
  if (viaMapi) {
    if (initMapi(opt["mapi"].c_str(), opt["profile"].c_str(), password.c_str()) != 1)
      Refused("MAIL_InitMAPI refused the MAPI library " + opt["mapi"]);
  } else {
    if (initSmtp(opt["server"].c_str(), static_cast<unsigned>(port)) != 1)
      Refused("MAIL_InitSMTP refused the server " + opt["server"]);
  }
  send(opt["to"].c_str(), opt["from"].c_str(), opt["subject"].c_str(), body.c_str());
  // MAIL_Done delivers what is queued before it returns.
  done();
  UnloadLibrary(library);
  return 0;
}
