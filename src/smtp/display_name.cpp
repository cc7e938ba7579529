// SPDX-License-Identifier: MIT

#include "smtp/display_name.h"

#include "smtp/encoded_words.h"

namespace zel {
namespace {

// atext of RFC 5322 and space: a display name of these alone is a phrase
// as it stands.
bool IsPhraseChar(char c) { return c == ' ' || IsAtext(c); }

// The text a reader shows for a quoted string: the quotes gone, each
// backslash escape undone.
std::string Unquoted(std::string_view quoted) {
  // The loop bounds leave out the two outer quotes. A backslash is dropped and the character after
  // it taken as is; one right before the closing quote has nothing to escape and stays.
  std::string text;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 2 < quoted.size()) ++i;
    text += quoted[i];
  }
  return text;
}

}  // namespace

void AppendDisplayName(std::string& line, std::string_view name, std::string_view charset,
                       std::string_view address) {
  const std::size_t first = name.find_first_not_of(' ');
  if (first == std::string_view::npos) {
    line.append(name).append(address);
    return;
  }
  const std::size_t last = name.find_last_not_of(' ');
  const std::string_view core = name.substr(first, last - first + 1);
  const bool quotedAlready = core.size() >= 2 && core.front() == '"' && core.back() == '"';
  if (NeedsEncoding(core) || HasOverlongWord(core)) {
    line.append(name.substr(0, first));
    AppendEncodedPhrase(line, quotedAlready ? Unquoted(core) : std::string(core), charset);
    const std::string_view after = name.substr(last + 1);
    if (LastLineLength(line) + after.size() + address.size() > kHeaderLineLimit)
      line.append("\r\n").append(after.empty() ? " " : after);
    else
      line.append(after);
    line.append(address);
    return;
  }
  bool phrase = true;
  for (char c : core) phrase = phrase && IsPhraseChar(c);
  if (quotedAlready || phrase) {
    line.append(name).append(address);
    return;
  }
  line.append(name.substr(0, first));
  line += '"';
  for (char c : core) {
    if (c == '"' || c == '\\') line += '\\';
    line += c;
  }
  line += '"';
  line.append(name.substr(last + 1)).append(address);
}

// Without "<" the whole entry is the address. Otherwise the name is all that precedes it, trailing
// space included: Ann <x> gives "Ann " and "x". On false neither output is touched.
bool ParseRecipientEntry(std::string_view entry, std::string& address, std::string& name) {
  const std::size_t open = entry.find('<');
  if (open == std::string_view::npos) {
    address.assign(entry);
    name.clear();
    return true;
  }
  const std::size_t close = entry.find('>');
  if (close == std::string_view::npos || close < open) return false;
  address.assign(entry.substr(open + 1, close - open - 1));
  name.assign(entry.substr(0, open));
  return true;
}

std::string EnvelopeSender(std::string_view from) {
  std::string address, name;
  if (from.find('<') == std::string_view::npos || !ParseRecipientEntry(from, address, name)) return std::string(from);
  const std::size_t first = address.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return address.substr(first, address.find_last_not_of(" \t") - first + 1);
}

}  // namespace zel
