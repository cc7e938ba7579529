// SPDX-License-Identifier: MIT
// The Message-ID of a composed mail. Gmail refuses mail without one unless
// the submission server adds it, and Postfix adds it only for its own local
// clients. Any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zel {

// Whether `text` is a dot-atom-text of RFC 5322: atext runs joined by
// single dots, none at either end.
bool IsDotAtom(std::string_view text);

// The domain after "@": `heloName` (the helo_name setting) when set, else
// `hostName` when it is fully qualified (holds a dot), else the domain of
// the sender address `from`; each only when it is a dot-atom, and
// "localhost" when none is.
std::string MessageIdDomain(std::string_view heloName, std::string_view hostName,
                            std::string_view from);

// A new Message-ID value, without the angle brackets:
// SECONDS.PID.COUNTER.RANDOM@DOMAIN. The time, the process id and a
// counter of the process make it unique on one machine; 64 random bits
// (drawn once per process and once in each forked child, mixed with the
// counter) make it unique across machines that share a name and across
// restarts that reuse a process id. No system call after the first.
std::string NewMessageId(std::int64_t seconds, std::string_view domain);

}  // namespace zel
