// SPDX-License-Identifier: MIT
// The one set of words of a delivery line, for every path a mail takes:
// the worker's first try, the spool's retries, zelmail-send's --flush and
// --resend. Each path adds words of its own (spooled=, spool=, attempt=,
// kept=, resent=) between the recipients and the facts every line carries.
// Plain functions; any thread may call.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "mailer/delivery_outcome.h"

namespace zel {

// "HOST:PORT", an IPv6 address in brackets.
std::string SmtpDestination(const std::string& server, unsigned port);
// "mode=smtp server=DESTINATION from=<ADDR>": where a delivery by SMTP
// went, `destination` as SmtpDestination writes it.
std::string SmtpWhere(const std::string& destination, const std::string& from);
// "refused WHERE step=... rcpt=... class=...": the line of a refused recipient.
std::string RefusedLine(std::string_view where, const RefusedRecipient& refused);
// " to=LIST", and for a failed mail its failure words after it.
std::string RecipientsAndFailure(const DeliveryOutcome& outcome, const std::string& addresses);
// "sent|failed WHERE" (no WHERE when it is empty) + `words` (the recipients, the failure and the
// path's own words) + the facts of the session (why=, reply=, address=,
// conn=, security=, auth=, token=, oauth_error=, token_note=, hint=) and
// " seconds=".
std::string DeliveryLine(const DeliveryOutcome& outcome, std::string_view where, std::string_view words,
                         std::chrono::milliseconds took);
// " why=... hint=...", as DeliveryLine writes them (either may be absent):
// what the host's outcome channel adds to its line.
std::string WhyAndHint(const DeliveryOutcome& outcome);

}  // namespace zel
