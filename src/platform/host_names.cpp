// SPDX-License-Identifier: MIT

#include "platform/host_names.h"

#include <cstddef>

namespace zel::platform {
namespace {

// Decides whether a host name fits a name pattern, ignoring ASCII case and independently of the
// locale. A pattern whose "*." stands before a well-formed domain of two or more labels covers one
// extra label; any other pattern must equal the host.
bool IsLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Labels of letters, digits and hyphens, none empty, none starting or
// ending with a hyphen.
bool IsDomain(std::string_view name, std::size_t* labels) {
  *labels = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label)
      if (!IsLetterOrDigit(c) && c != '-') return false;
    ++*labels;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot `start` equals the size, so the next label is empty and the name is
    // refused.
    start = dot + 1;
  }
}

}  // namespace

bool HostNameMatches(std::string_view pattern, std::string_view host) {
  // Without the empty-host check, an empty pattern would equal an empty host.
  if (pattern.find('\0') != std::string_view::npos || host.empty()) return false;
  std::size_t labels = 0;
  const bool wildcard = pattern.size() > 2 && pattern[0] == '*' && pattern[1] == '.' &&
                        IsDomain(pattern.substr(2), &labels) && labels >= 2 && host.front() != '.';
  // "*.com" leaves one label after the star, so it is compared literally and does not match
  // "example.com".
  if (!wildcard) return SameIgnoringCase(pattern, host);
  // "*" takes the host's first label, which must be one plain label.
  const std::size_t dot = host.find('.');
  if (dot == 0 || dot == std::string_view::npos) return false;
  for (const char c : host.substr(0, dot))
    if (!IsLetterOrDigit(c) && c != '-') return false;
  // For "*.example.com" and "mail.example.com" both sides are ".example.com"; "a.mail.example.com"
  // leaves ".mail.example.com" and fails.
  return SameIgnoringCase(pattern.substr(1), host.substr(dot));
}

}  // namespace zel::platform
