// SPDX-License-Identifier: MIT
// Whether a name in a certificate (a subject alternative name, or the CN
// of one that has none) stands for the host name a connection asked for,
// by the rules OpenSSL's X509_check_host applies with partial wildcards
// off, so that an engine whose system judges names otherwise (Wine's
// crypt32 does) gives the same verdict. Plain functions; any thread.
#pragma once

#include <string_view>

namespace zel::platform {

// Letters compare in either case. A "*" counts as a wildcard only as the
// whole leftmost label of a pattern of at least three labels made of
// letters, digits and inner hyphens ("*.example.org"); it stands for
// exactly one non-empty label of letters, digits and hyphens. Anything
// else compares as it is, and a pattern holding a NUL byte matches nothing.
bool HostNameMatches(std::string_view pattern, std::string_view host);

}  // namespace zel::platform
