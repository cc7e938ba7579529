// SPDX-License-Identifier: MIT
// The one way from the settings to an SMTP session: the worker's
// transport, the spool's retries and every zelmail-send command (--flush,
// --resend, --probe) take their session options here, and the spool the
// sign-in its entries are bound to. Plain functions; any thread may call.
#pragma once

#include <string>

#include "library/settings.h"
#include "library/spool.h"
#include "smtp/smtp_security.h"

namespace zel {

// The HELO name, the charset, the security with its AUTH choice and token
// source (made here, once: the sessions made from the result share its
// tokens), and the reuse of connections.
SmtpOptions SessionOptions(const Settings& settings);

// SignInDigest of the settings' sign-in: the user name, the AUTH choice
// and the token source (never the password, the secret or a token).
std::string SignInOf(const Settings& settings);
// What the spool binds this process's entries to: the smtp_security word
// and SignInOf.
SpoolIdentity SpoolIdentityOf(const Settings& settings);

}  // namespace zel
