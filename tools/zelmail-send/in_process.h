// SPDX-License-Identifier: MIT
// What the commands that work with the core itself share (--spool, --flush,
// --resend): the settings as the library reads them, the delivery log,
// the real SMTP transport with the settings' options, and the class of a
// delivery made here. The program's one thread.
#pragma once

#include <memory>

#include "library/delivery_log.h"
#include "library/settings.h"
#include "library/system_transport.h"
#include "log_reader.h"

namespace zelmail_send {

// The settings file the library would read; exits 78 when it refuses it,
// and when `needSpool` and it names no spool_dir.
zel::Settings LoadSettingsOrExit(bool needSpool);
// The settings' log (ZELMAIL_LOG first), or standard error; null when it
// cannot be opened (said on standard error).
std::shared_ptr<zel::CDeliveryLog> OpenLog(const zel::Settings& settings);
// Whether OpenLog's log is standard error.
bool LogIsStandardError(const zel::Settings& settings);
// SMTP with the session options every path takes from the settings
// (SessionOptions), keeping no connection.
zel::CSystemTransport TransportFor(const zel::Settings& settings);
MailFacts FactsOf(const zel::DeliveryOutcome& outcome);
// The worse of two exit codes: a recipient refused for good, then a mail
// refused for good, then one worth another try, then delivered.
int Worse(int a, int b);

}  // namespace zelmail_send
