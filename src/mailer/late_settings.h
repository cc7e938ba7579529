// SPDX-License-Identifier: MIT
// Settings that could not be read when the mailer started, for a cause
// that passes (descriptors, memory): the worker reads them again before
// each try until they are in force or refused for good. Made by the
// library object, owned by the mailer; called on the worker thread only.
#pragma once

#include <string>

namespace zel {

class CLateSettings {
 public:
  enum class Read {
    kInForce,  // read and used: the transport and the report follow them now
    kPassing,  // still out of reach for a passing cause; `why` says which
    kRefused,  // read, and refused until someone mends them; `why` says why
  };

  virtual ~CLateSettings() = default;
  virtual Read Again(std::string& why) = 0;
};

}  // namespace zel
