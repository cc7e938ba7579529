// SPDX-License-Identifier: MIT
// The scripted session tables' runner (smtp_client_test.cpp, esmtp_test.cpp):
// a row is the server's script, letters for the exact bytes the client
// must send, and the session's results.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "platform/system.h"
#include "smtp/outgoing_message.h"
#include "smtp/smtp_client.h"
#include "support/scripted_smtp_server.h"
#include "support/session_timings.h"

namespace zel::test {

// What the client says after HELO and EHLO.
inline std::string HeloName() {
  const std::string name = platform::LocalHostName();
  return name.empty() ? std::string(CSmtpClient::kFallbackHeloName) : name;
}

// The bytes a row's letters stand for: "E" EHLO, "H" HELO, "D" DATA and
// "Q" QUIT in every table, the others as the table's `words` give them.
inline std::string Expand(std::string_view sent, const std::map<char, std::string>& words = {}) {
  std::string out;
  for (const char letter : sent) {
    switch (letter) {
      case 'E': out += "EHLO " + HeloName() + "\r\n"; break;
      case 'H': out += "HELO " + HeloName() + "\r\n"; break;
      case 'D': out += "DATA\r\n"; break;
      case 'Q': out += "QUIT\r\n"; break;
      default:
        if (const auto word = words.find(letter); word != words.end())
          out += word->second;
        else
          ADD_FAILURE() << "no bytes for the letter " << letter;
    }
  }
  return out;
}

struct SessionOutcome {
  std::string heard;  // every byte the server received
  int connect = 0;
  int send = -1;      // -1 when Connect failed
  int quit = 0;
  std::string error;  // lastError after Connect, or after SendMail
  int connected = 0;  // the client's flag once it has hung up
  std::string security;
};

// One session with a server playing `script`: the client connects, sends
// `message` if it could, and hangs up.
inline SessionOutcome RunSession(const ServerScript& script, COutgoingMessage& message,
                                 const SmtpSecurity& security = {}) {
  ScriptedSmtpServer server(script);
  CSmtpClient client("127.0.0.1", server.Port(), kSessionTimings, security);
  SessionOutcome out;
  out.connect = client.Connect();
  if (out.connect) out.send = client.SendMail(&message);
  out.error = client.lastError;
  out.quit = client.Disconnect();
  out.connected = client.connected;
  out.security = client.SecurityUsed();
  out.heard = server.Finish();
  return out;
}

}  // namespace zel::test
