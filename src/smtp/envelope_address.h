// SPDX-License-Identifier: MIT
// Whether an address given by the host may stand in MAIL From:<...> or
// RCPT TO:<...>: the command is one line of words, so a space, a "<" or
// a ">" inside the brackets would end the address early and let the rest
// of it be read as ESMTP parameters (NOTIFY=, AUTH=, SIZE=). Pure
// functions of their argument; any thread may call.
#pragma once

#include <string>
#include <string_view>

namespace zel {

// Why `address` (already without CR and LF, as every command line is)
// cannot go into the envelope: "it holds a space", "it holds \">\"", "it
// holds a control byte (0x1B)"; empty when it can. Spaces before and
// after the address are left as they always were (servers read
// "< ann@example.org>" as the address); one inside it is not.
std::string AddressFault(std::string_view address);

}  // namespace zel
