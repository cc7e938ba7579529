// SPDX-License-Identifier: MIT
// The bodies the engine benchmarks send and the text the engine writes for
// them. Header-only: the Windows host of bench_wine (MinGW, without the
// rest of the support, which is POSIX) includes it too, so both sides of
// the native and the Wine figures send the same mails.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "mailer/mail_job.h"
#include "smtp/body_escaper.h"
#include "smtp/outgoing_message.h"

namespace zel::bench {

// A body of `size` bytes of plain 78-character lines ending in CRLF, like
// smtp-source's; the last line is shorter where `size` needs it.
inline std::string PlainBody(std::size_t size) {
  std::string body;
  body.reserve(size + 80);
  while (body.size() < size) {
    const std::size_t n = std::min<std::size_t>(78, size - std::min(size, body.size() + 2));
    body.append(n, 'x');
    body += "\r\n";
  }
  return body;
}

// Fills `m` from `job` as the SMTP delivery does, the strings moved in;
// GiveBack moves them back, so the next round can use the job again.
inline void FillAsDelivery(COutgoingMessage& m, CMailJob& job) {
  m.from = std::move(job.from);
  m.subject = std::move(job.subject);
  m.body = std::move(job.body);
  m.AddRecipientList(job.to, RecipientKind::To);
}
inline void GiveBack(COutgoingMessage& m, CMailJob& job) {
  job.from = std::move(m.from);
  job.subject = std::move(m.subject);
  job.body = std::move(m.body);
}

// The text the engine writes after DATA for `job`, composed once: a peer
// client is handed it ready, one copy per mail, as each job has its own.
inline std::string WireText(const CMailJob& job) {
  COutgoingMessage m;
  m.from = job.from;
  m.subject = job.subject;
  m.body = job.body;
  m.AddRecipientList(job.to, RecipientKind::To);
  m.Compose();
  return DataText(m);
}

}  // namespace zel::bench
