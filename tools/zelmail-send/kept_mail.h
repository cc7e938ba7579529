// SPDX-License-Identifier: MIT
// A mail kept in the dead-letter folder, as --resend reads and rewrites
// it: the X-ZELMail- envelope lines, then the mail as composed.
#pragma once

#include <string>
#include <vector>

namespace zelmail_send {

struct KeptMail {
  std::string from;                    // envelope sender, without <>
  std::vector<std::string> to;         // entries: "Name <address>" or "<address>"
  std::vector<std::string> failures;   // the X-ZELMail-Failure values
  std::string mail;                    // header and body, CRLF line ends
  std::string subject;                 // from the mail's Subject field, encoded words decoded
  std::string body;                    // after the header's empty line, quoted-printable decoded
};

// false when `text` is not a kept mail (no envelope lines, no header end).
bool ParseKeptMail(const std::string& text, KeptMail& kept);
// The file's text for `kept`.
std::string KeptMailText(const KeptMail& kept);
// The entries as the library takes a recipient list: joined with ";".
std::string RecipientList(const std::vector<std::string>& entries);
// The address inside an entry's <>.
std::string EntryAddress(const std::string& entry);

}  // namespace zelmail_send
