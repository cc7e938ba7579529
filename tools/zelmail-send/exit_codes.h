// SPDX-License-Identifier: MIT
// The exit codes of zelmail-send, as sendmail-compatible programs use them
// (sysexits.h).
#pragma once

namespace zelmail_send {

inline constexpr int kExitDelivered = 0;
inline constexpr int kExitUsage = 64;        // EX_USAGE: a wrong command line
inline constexpr int kExitDataError = 65;    // EX_DATAERR: a kept file that cannot be read as one
inline constexpr int kExitNoInput = 66;      // EX_NOINPUT: a file named cannot be read
inline constexpr int kExitNoUser = 67;       // EX_NOUSER: the server refused a recipient for good
inline constexpr int kExitUnavailable = 69;  // EX_UNAVAILABLE: refused for good, or no library
inline constexpr int kExitSoftware = 70;     // EX_SOFTWARE: the library did not behave
inline constexpr int kExitTempFail = 75;     // EX_TEMPFAIL: worth another try later
inline constexpr int kExitConfig = 78;       // EX_CONFIG: the library refused its settings

}  // namespace zelmail_send
