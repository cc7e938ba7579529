// SPDX-License-Identifier: MIT
// zelmail-send's command line: one table of options, each with or without
// a value, read into a map. Unknown options and missing values are usage
// errors that name the option.
#pragma once

#include <map>
#include <string>

namespace zelmail_send {

struct Options {
  std::map<std::string, std::string> values;  // by name without "--"
  bool Has(const std::string& name) const { return values.count(name) != 0; }
  std::string Get(const std::string& name) const {
    const auto it = values.find(name);
    return it != values.end() ? it->second : std::string();
  }
};

// Reads argv; false with `error` for a usage error.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);
// Checks what the options need of each other; false with `error`.
bool CheckOptions(const Options& options, std::string& error);

extern const char* const kUsage;

}  // namespace zelmail_send
