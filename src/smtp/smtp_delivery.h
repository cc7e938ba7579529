// The worker's SMTP delivery: one job, one connection. Worker thread.
#pragma once

#include <string>

#include "mailer/mail_job.h"

namespace zel {

void DeliverJobViaSmtp(const std::string& server, unsigned port, CMailJob& job);

}  // namespace zel
