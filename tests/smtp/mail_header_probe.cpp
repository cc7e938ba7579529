// SPDX-License-Identifier: MIT
// Composes mails for mail_header_test.py, which reads them back as a mail
// reader does. Text goes in and out as hex, so that no console or C
// runtime (Wine's included) touches an 8-bit byte. Commands, one a line on
// standard input:
//   charset                      prints the charset a mail says by default
//   mail CHARSET TO SUBJECT BODY prints the mail (header, escaped body) as
//                                hex; CHARSET "-" for the default
//   ids N                        prints the Message-IDs of N mails, one a line
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/system.h"
#include "smtp/body_escaper.h"
#include "smtp/outgoing_message.h"

namespace {

std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string ToHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

int main() {
  std::string command;
  while (std::cin >> command) {
    if (command == "charset") {
      std::printf("%s\n", zel::platform::DefaultMailCharset().c_str());
    } else if (command == "mail") {
      std::string charset, to, subject, body;
      std::cin >> charset >> to >> subject >> body;
      zel::COutgoingMessage message;
      message.from = "host@example.org";
      if (charset != "-") message.charset = charset;
      message.subject = FromHex(subject == "-" ? "" : subject);
      message.body = FromHex(body == "-" ? "" : body);
      message.AddRecipientList(FromHex(to), zel::RecipientKind::To);
      message.Compose();
      std::printf("%s\n", ToHex(message.header + zel::EscapeBody(message)).c_str());
    } else if (command == "ids") {
      int count = 0;
      std::cin >> count;
      for (int i = 0; i < count; ++i) {
        zel::COutgoingMessage message;
        message.from = "host@example.org";
        message.Compose();
        std::printf("%s\n", message.messageId.c_str());
      }
    } else {
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
