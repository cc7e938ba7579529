// SPDX-License-Identifier: MIT
// The Schannel engine's verdict on a server certificate, for the other
// Windows clients of a TLS server (WinHTTP), so that both judge alike: the
// chain against the system's roots or a PEM file's, the name or address.
// Any thread.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "platform/tls_connection.h"

namespace zel::platform {

TlsFailure CheckServerCertificate(PCCERT_CONTEXT leaf, const std::string& serverName, const std::string& caFile);

}  // namespace zel::platform
