// SPDX-License-Identifier: MIT
// zelmail-send's command line: one table of options, each with or without
// a value, read into a map. Unknown options and missing values are usage
// errors that name the option.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zelmail_send {

struct Options {
  // By name without "--": every --to as given, the last of the others.
  std::map<std::string, std::vector<std::string>> values;
  bool Has(const std::string& name) const { return values.count(name) != 0; }
  std::string Get(const std::string& name) const {
    const auto it = values.find(name);
    return it != values.end() ? it->second.back() : std::string();
  }
  std::vector<std::string> All(const std::string& name) const {
    const auto it = values.find(name);
    return it != values.end() ? it->second : std::vector<std::string>();
  }
};

// Reads argv; false with `error` for a usage error.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);
// Checks what the options need of each other; false with `error`.
bool CheckOptions(const Options& options, std::string& error);

// The recipients of the --to values, in order. Each value is a list of its
// own, split at ";" and at "," as mail programs split lists; a comma inside
// quotes or <> does not split, nor one after a bare name when an address
// in <> comes next ("Doe, John <john@example.org>" stays one recipient).
// Entries are trimmed; empty ones go.
std::vector<std::string> RecipientEntries(const std::vector<std::string>& values);
// The entries as the library takes a recipient list: joined with ";".
std::string RecipientList(const std::vector<std::string>& entries);

extern const char* const kUsage;

}  // namespace zelmail_send
