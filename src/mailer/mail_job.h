// SPDX-License-Identifier: MIT
// One mail as the host handed it over. Owned by the job queue while queued.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel {

class CMailJob {
 public:
  CMailJob(std::string to, std::string from, std::string subject, std::string body)
      : to(std::move(to)), from(std::move(from)), subject(std::move(subject)), body(std::move(body)) {}
  virtual ~CMailJob() = default;

  std::string to;  // ";"-separated entries: "address" or "Name <address>"
  std::string from;
  std::string subject;
  std::string body;
  // Set when the mail was composed before it was queued and kept on disk
  // meanwhile: the header as composed then (ending in its empty line),
  // sent as it is so that the wire and the kept copy agree.
  std::string composedHeader;
  // The spool's name for its copy of this mail; empty when it has none.
  std::string spoolEntry;
  // The Nth mail the host handed over since the library started, from 1
  // (0: made elsewhere). The outcome channel names the mail by it.
  std::uint64_t number = 0;
};

}  // namespace zel

namespace zel {

// A mail as it was composed for the wire once (a spooled or kept one): its
// header, ending in the empty line, and body, CRLF line ends, not
// dot-stuffed; and the envelope it is still due to. Plain data.
struct ComposedMail {
  std::string from;
  std::vector<std::string> recipients;  // addresses, without <>
  std::string header;
  std::string body;
};

}  // namespace zel
