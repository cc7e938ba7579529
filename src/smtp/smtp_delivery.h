// SPDX-License-Identifier: MIT
// The worker's SMTP delivery: one job, one connection. Worker thread.
#pragma once

#include <string>

#include "mailer/delivery_outcome.h"
#include "mailer/mail_job.h"
#include "smtp/smtp_client.h"
#include "smtp/smtp_security.h"

namespace zel {

// `timings` bounds each step of the session; tests shorten them. The job's
// strings move into the message and come back before it returns.
DeliveryOutcome DeliverJobViaSmtp(const std::string& server, unsigned port, CMailJob& job,
                                  const SmtpTimings& timings = {}, const SmtpOptions& options = {});

}  // namespace zel
