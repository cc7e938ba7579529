// The worker's SMTP delivery: one job, one connection. Worker thread.
#pragma once

#include <string>

#include "mailer/mail_job.h"
#include "smtp/smtp_client.h"

namespace zel {

// `timings` bounds each step of the session; tests shorten them.
// `security` is the host's opt-in to TLS and AUTH; plain HELO without it.
void DeliverJobViaSmtp(const std::string& server, unsigned port, CMailJob& job,
                       const SmtpTimings& timings = {}, const SmtpSecurity& security = {});

}  // namespace zel
