// SPDX-License-Identifier: MIT
// The session time limits of the tests that talk SMTP to scripted and local
// servers. Constants; any thread.
#pragma once

#include <chrono>

#include "smtp/smtp_client.h"

namespace zel::test {

// Short enough for silent servers, long enough for a loaded sanitizer run.
inline constexpr SmtpTimings kSessionTimings{std::chrono::milliseconds(5000), std::chrono::milliseconds(1000),
                                             std::chrono::milliseconds(5000)};

}  // namespace zel::test
