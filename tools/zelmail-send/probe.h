// SPDX-License-Identifier: MIT
// zelmail-send --probe: one session with the settings in force, up to and
// through AUTH, then QUIT; no mail. It shows what an administrator needs
// to see after writing the settings file: the greeting, the EHLO keywords,
// the TLS version and cipher, the server certificate and its SHA-256
// fingerprint (for smtp_tls_fingerprint), where the token came
// from and how AUTH went. Never a secret or a token. Runs the library's own
// session code, linked in, on the program's one thread.
#pragma once

#include <string>

namespace zelmail_send {

// Writes the findings to standard output; the exit code as for a mail.
// `library`, when named, is the library the settings are for (on Windows
// its ZELMail.ini, beside it, is the one read).
int Probe(const std::string& server, unsigned port, const std::string& library);

}  // namespace zelmail_send
