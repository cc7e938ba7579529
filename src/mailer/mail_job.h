// SPDX-License-Identifier: MIT
// One mail as the host handed it over. Owned by the job queue while queued.
#pragma once

#include <string>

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
};

}  // namespace zel
