// SPDX-License-Identifier: MIT
// What a server offers in its EHLO reply. A plain function; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace zel {

struct EsmtpCapabilities {
  bool startTls = false;
  bool eightBitMime = false;
  bool pipelining = false;  // RFC 2920: a transaction's commands may go in one write
  bool chunking = false;    // RFC 3030: BDAT may carry the mail text
  bool authPlain = false;
  bool authLogin = false;
  bool authXoauth2 = false;
  bool authOAuthBearer = false;
  std::uint64_t sizeLimit = 0;  // SIZE's figure; 0 when there is none
};

// Reads the keywords of a whole EHLO reply (its lines as received, line
// ends included); the first line, the server's name, carries none.
// Keywords and mechanisms are matched without regard to case.
EsmtpCapabilities ParseEhloReply(std::string_view reply);

}  // namespace zel
