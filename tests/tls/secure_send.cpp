// SPDX-License-Identifier: MIT
// One mail through one SMTP session with the security settings given on
// the command line, for the secure submission tests on both systems (under
// Wine it runs Schannel). The body comes in hex, so that no system's text
// mode touches its bytes; what the session did goes to standard output,
// one "key=value" line each.
//
//   secure_send --port N [--host H] [--security none|starttls|tls] [--ehlo]
//               [--user U --password P] [--ca-file F] [--fingerprint X]
//               [--to LIST] [--from A] [--subject S] [--body HEX] [--again]
//
// With --again it reads a line from standard input after the session and
// then runs the same session once more in the same process, its lines
// prefixed "again-": what one session leaves behind (the TLS library's
// state) must not change what the next one checks.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "smtp/smtp_client.h"

namespace {

// The first line of a reply, for the output's one line.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options = {{"--host", "127.0.0.1"}, {"--security", "none"},
                                                {"--to", "rcpt@example.org"}, {"--from", "host@example.org"},
                                                {"--subject", "secure"}};
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--ehlo" || key == "--again") {
      options[key] = "yes";
    } else if (i + 1 < argc) {
      options[key] = argv[++i];
    } else {
      std::cerr << "secure_send: " << key << " wants a value\n";
      return 2;
    }
  }
  zel::SmtpSecurity security;
  const std::string& mode = options["--security"];
  security.mode = mode == "tls"        ? zel::SmtpSecurity::Mode::kTls
                  : mode == "starttls" ? zel::SmtpSecurity::Mode::kStartTls
                                       : zel::SmtpSecurity::Mode::kNone;
  security.ehlo = options.count("--ehlo") != 0;
  security.user = options["--user"];
  security.password = options["--password"];
  security.caFile = options["--ca-file"];
  security.fingerprint = options["--fingerprint"];

  const unsigned port = static_cast<unsigned>(std::strtoul(options["--port"].c_str(), nullptr, 10));
  const int sessions = options.count("--again") != 0 ? 2 : 1;
  for (int session = 0; session < sessions; ++session) {
    if (session > 0) {
      std::string line;
      std::getline(std::cin, line);
    }
    const std::string prefix = session > 0 ? "again-" : "";
    zel::COutgoingMessage message;
    message.body = FromHex(options["--body"]);
    message.from = options["--from"];
    message.subject = options["--subject"];
    message.AddRecipientList(options["--to"].c_str(), zel::RecipientKind::To);
    using std::chrono::milliseconds;
    zel::CSmtpClient client(options["--host"], port,
                            zel::SmtpTimings{milliseconds(10000), milliseconds(20000), milliseconds(20000)}, security);
    const int connected = client.Connect();
    const int sent = connected ? client.SendMail(&message) : -1;
    const std::string error = client.lastError;
    const std::string reply = FirstLine(client.LastReply().text);
    const std::string used = client.SecurityUsed();
    const int quit = client.Disconnect();
    std::cout << prefix << "connect=" << connected << "\n" << prefix << "send=" << sent << "\n" << prefix
              << "quit=" << quit << "\n" << prefix << "error=" << error << "\n" << prefix << "reply=" << reply
              << "\n" << prefix << "security=" << used << "\n" << prefix << "auth=" << client.AuthMechanism()
              << std::endl;
  }
  return 0;
}
