// SPDX-License-Identifier: MIT
// Where a session gets the OAuth 2.0 access token it signs in with. The
// session asks only once it has chosen XOAUTH2 or OAUTHBEARER, so a server
// that takes a password costs no token. One caller at a time: the worker
// thread (or a tool's one thread); implementations need no lock.
#pragma once

#include <string>

#include "platform/cut_off.h"

namespace zel {

struct AccessToken {
  std::string value;  // a secret: never logged
  // How it was had, for the log: "refresh", "client-credentials",
  // "command" or "cached".
  std::string origin;
  // Something the log should say though the token is good (a cache file
  // that could not be written); empty for nothing.
  std::string note;
};

class CTokenSource {
 public:
  virtual ~CTokenSource() = default;
  // A token that is still good for a while. false, with `why` (the token
  // endpoint's status and error words, or the command's failure), when
  // none could be had; `temporary` then tells a failure that a later try
  // may mend (no answer, the endpoint's 5xx, a command out of time). A
  // request or command still going at `cutOff` (may be null) is given up.
  virtual bool Get(AccessToken& token, std::string& why, bool& temporary, const platform::CutOff* cutOff) = 0;
  // The server refused `token`: it is not handed out again.
  virtual void Refused(const std::string& token) = 0;
};

}  // namespace zel
