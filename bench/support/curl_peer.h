// SPDX-License-Identifier: MIT
// libcurl as the benchmarks' peer client: the mails its SMTP benchmarks
// send, over a new easy handle each or one kept for all. Linked only into
// the benchmarks that find libcurl; the calling thread's own handles.
#pragma once

#include <string>

namespace zel::bench {

// An empty `caFile` sends plain, without AUTH; else STARTTLS is required
// and AUTH PLAIN logs in.
struct CurlLogin {
  std::string caFile, user, password;
};

// Seconds for `count` mails from `from` to `to`: a header of From, To and
// `subject`, then `body` (CRLF lines), to 127.0.0.1:`port`. With
// `oneHandle` libcurl keeps its connection for every mail, else a new easy
// handle (and connection) goes to each. Exits the benchmark when a mail
// fails.
double CurlMailRun(unsigned port, const std::string& from, const std::string& to, const std::string& subject,
                   const std::string& body, int count, const CurlLogin& login, bool oneHandle);

}  // namespace zel::bench
