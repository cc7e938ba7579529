// SPDX-License-Identifier: MIT
// One HTTPS POST of a form, for the OAuth token endpoint: HTTPS only, no
// redirects, bounded in time and size, the server's certificate checked
// against the system's roots (or a PEM file's) and the URL's host name.
// POSIX through libcurl, Windows through WinHTTP. Any thread may call;
// calls do not share state.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zel::platform {

struct HttpsRequest {
  std::string url;       // https://host[:port]/path
  std::string form;      // application/x-www-form-urlencoded; holds secrets, never logged
  std::string caFile;    // PEM roots trusted instead of the system's; empty: the system's
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds total{30000};
};

struct HttpsResponse {
  bool answered = false;  // a whole HTTP response came
  long status = 0;        // its HTTP status
  std::string body;       // at most kMostResponseBytes
  std::string error;      // when !answered: what went wrong, for the log
  bool refusedServer = false;  // the server's certificate did not pass: no try will do better
};

inline constexpr std::size_t kMostResponseBytes = 64 * 1024;

HttpsResponse HttpsPost(const HttpsRequest& request);

// Whether `url` starts "https://" with something after it, the scheme in
// any case (RFC 3986 makes it case-blind): the one test of the settings
// and of the request.
inline bool IsHttpsUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] - 'A' + 'a') : url[i];
    if (c != kScheme[i]) return false;
  }
  return true;
}

}  // namespace zel::platform
