// SPDX-License-Identifier: MIT
// The worker's SMTP delivery: one job, one connection; and the one path
// that sends a mail composed already (a spooled or kept one) to a given
// envelope. Worker thread, or the one thread of a tool.
#pragma once

#include <span>
#include <span>
#include <string>
#include <vector>

#include "mailer/delivery_outcome.h"
#include "mailer/mail_job.h"
#include "smtp/smtp_client.h"
#include "smtp/smtp_connections.h"
#include "smtp/smtp_security.h"

namespace zel {

// `timings` bounds each step of the session; tests shorten them. With
// `connections` the mail goes over the connection kept there for this
// server, when there is one, and the session is given back to it after. The job's
// strings move into the message and come back before it returns.
// A job whose `composedHeader` is set goes out with that header, as it is.
// `next`, the job queued behind it (read only, during the call): with
// `connections` and PIPELINING its envelope goes behind this mail's dot,
// for its own delivery on the kept connection to take up.
DeliveryOutcome DeliverJobViaSmtp(const std::string& server, unsigned port, CMailJob& job,
                                  const SmtpTimings& timings = {}, const SmtpOptions& options = {},
                                  CSmtpConnections* connections = nullptr, const CMailJob* next = nullptr);

// The queued jobs from the front, in order: where the connection kept for
// this server sends by BDAT (CHUNKING, with `connections`), they go on it
// with up to smtp_chunking_window of them in flight at once (and no more
// than smtp_reuse_max lets it carry), each with its own outcome; else
// `jobs[0]` alone, as DeliverJobViaSmtp, with `jobs[1]` as its `next`. Appends the outcomes of a first part of `jobs` (at least
// one); the jobs' strings move out during the call and come back.
void DeliverJobsViaSmtp(const std::string& server, unsigned port, std::span<CMailJob* const> jobs,
                        const SmtpTimings& timings, const SmtpOptions& options, CSmtpConnections* connections,
                        std::vector<DeliveryOutcome>& outcomes);

// The queued jobs from the front, in order: where the connection kept for
// this server sends by BDAT (CHUNKING, with `connections`), they go on it
// with up to smtp_chunking_window of them in flight at once (and no more
// than smtp_reuse_max lets it carry), each with its own outcome; else
// `jobs[0]` alone, as DeliverJobViaSmtp, with `jobs[1]` as its `next`. Appends the outcomes of a first part of `jobs` (at least
// one); the jobs' strings move out during the call and come back.
void DeliverJobsViaSmtp(const std::string& server, unsigned port, std::span<CMailJob* const> jobs,
                        const SmtpTimings& timings, const SmtpOptions& options, CSmtpConnections* connections,
                        std::vector<DeliveryOutcome>& outcomes);

// `header` and `body` of a composed text: cut after the header's empty
// line; false when it has none.
bool SplitComposed(std::string_view text, std::string& header, std::string& body);

// Sends `mail` as it is: the same header, the body escaped as the first
// send escaped it, so the server gets the very bytes of the first try.
// Its strings move into the session and come back before it returns.
DeliveryOutcome DeliverComposedViaSmtp(const std::string& server, unsigned port, ComposedMail& mail,
                                       const SmtpTimings& timings = {}, const SmtpOptions& options = {},
                                       CSmtpConnections* connections = nullptr);

}  // namespace zel
