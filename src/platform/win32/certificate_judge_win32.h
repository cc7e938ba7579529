// SPDX-License-Identifier: MIT
// The Schannel engine's verdict on a certificate chain that crypt32 has
// built, held to what OpenSSL's security level 2 refuses on Linux. Plain
// functions on data the caller owns; any thread.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "platform/tls_connection.h"

namespace zel::platform {

// The chain's verdict, with `nameVerdict` (whether the leaf names the
// server, judged by the caller) in its place among the checks: every
// error bit crypt32 set counts
// except the two set aside on purpose (see the definition), and what
// crypt32 may not judge (Wine's does not) is judged here: each issuer must
// be a CA by its basicConstraints, every key must reach 112 bits of
// strength (RSA and DH 2048), and no signature but the root's own may use
// SHA-1 or MD5. `fileRoots` holds smtp_ca_file's certificates, or is null
// for the system's roots.
TlsFailure JudgeChain(const CERT_CHAIN_CONTEXT& chain, HCERTSTORE fileRoots, TlsFailure nameVerdict);

// Whether the leaf names `serverName` (as the host gave it): an IP address
// must be among its subject alternative names' addresses, a host name
// among their DNS names or, when they hold none, its subject's CNs, by
// HostNameMatches. Judged here rather than by the system's SSL policy,
// whose rules differ between systems (Wine's takes no CN once the names
// hold an address).
TlsFailure NameVerdict(PCCERT_CONTEXT leaf, const std::string& serverName);

// Whether the certificate's own key reaches 112 bits of strength.
bool KeyStrong(PCCERT_CONTEXT certificate);

}  // namespace zel::platform
