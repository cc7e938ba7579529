// SPDX-License-Identifier: MIT
// A spool entry as releases before the record's version line wrote one:
// what an upgraded host finds in its spool_dir, and must still send.
// Header only; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zel::test {

// To <ann@example.org> from host@example.org, queued at `queued` (seconds
// since the epoch) for 127.0.0.1:`port` without TLS, tried once, due now.
inline std::string EarlierSpoolEntry(unsigned port, const std::string& subject, std::int64_t queued) {
  const std::string mail = "From: host@example.org\r\nSubject: " + subject + "\r\n\r\ntext\r\n";
  return "X-ZELMail-Envelope-From: <host@example.org>\r\nX-ZELMail-Envelope-To: <ann@example.org>\r\n"
         "X-ZELMail-Failure: step=connect reply=\"Unable to connect to server\" class=transient\r\n"
         "X-ZELMail-Spool-Server: 127.0.0.1\r\nX-ZELMail-Spool-Port: " +
         std::to_string(port) + "\r\nX-ZELMail-Spool-Security: none\r\nX-ZELMail-Spool-Queued: " +
         std::to_string(queued) + "\r\nX-ZELMail-Spool-Attempts: 1\r\nX-ZELMail-Spool-Next: 0\r\nX-ZELMail-Spool-Length: " +
         std::to_string(mail.size()) + "\r\n" + mail;
}

}  // namespace zel::test
