// SPDX-License-Identifier: MIT
// Delivery through a Simple MAPI library bound by path, once per process.
// LoadMapiLibrary runs on host threads, any number at once; SendViaMapi on
// the worker.
#pragma once

#include <string>

#include "mailer/delivery_outcome.h"

namespace zel {

int LoadMapiLibrary(const std::string& path);
// The result code of MAPISendMail, or 0 when no send was made; `outcome`,
// when given, says which call failed and with what.
unsigned SendViaMapi(int serviceFlag, const std::string& profile, const std::string& password,
                     const std::string& to, const std::string& subject, const std::string& body,
                     DeliveryOutcome* outcome = nullptr);

}  // namespace zel
