// SPDX-License-Identifier: MIT

#include "support/curl_peer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/bench_support.h"

namespace zel::bench {
namespace {

// Sends one mail text repeatedly through libcurl's SMTP client and times the whole run.
// CurlMailRun composes the text once and gives each transfer a fresh Upload, which ReadUpload
// feeds to libcurl piece by piece. NewHandle sets what stays the same between mails, so a kept
// handle needs only a new read position.
struct Upload {
  const std::string* text;
  std::size_t at = 0;
};

std::size_t ReadUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  // With 100 bytes left and room for 64, successive calls give 64, 36 and then 0, which libcurl
  // takes as the end of the mail.
  const std::size_t n = std::min(size * count, upload->text->size() - upload->at);
  std::memcpy(buffer, upload->text->data() + upload->at, n);
  upload->at += n;
  return n;
}

CURL* NewHandle(const std::string& url, const CurlLogin& login, const std::string& from, curl_slist* rcpt) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (!login.caFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_CAINFO, login.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, login.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, login.password.c_str());
    curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  // libcurl copies the string options but not this list, so it must outlive every transfer on the
  // handle.
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  return curl;
}

}  // namespace

double CurlMailRun(unsigned port, const std::string& from, const std::string& to, const std::string& subject,
                   const std::string& body, int count, const CurlLogin& login, bool oneHandle) {
  const std::string mail = "From: " + from + "\r\nTo: <" + to + ">\r\nSubject: " + subject + "\r\n\r\n" + body;
  const std::string url = "smtp://127.0.0.1:" + std::to_string(port);
  curl_slist* rcpt = curl_slist_append(nullptr, to.c_str());
  const int64_t start = NowNs();
  CURL* kept = nullptr;
  for (int i = 0; i < count; ++i) {
    CURL* curl = kept != nullptr ? kept : NewHandle(url, login, from, rcpt);
    Upload upload{&mail};
    // Set for every mail: a kept handle would otherwise still point to the previous round's
    // Upload, which is gone.
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    const CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK) {
      std::fprintf(stderr, "bench: libcurl: %s\n", curl_easy_strerror(result));
      std::exit(2);
    }
    if (oneHandle) kept = curl;
    else curl_easy_cleanup(curl);
  }
  // Done before the clock is read, so closing the kept connection is timed as it is with a handle
  // per mail.
  if (kept != nullptr) curl_easy_cleanup(kept);
  const int64_t end = NowNs();
  curl_slist_free_all(rcpt);
  return static_cast<double>(end - start) * 1e-9;
}

}  // namespace zel::bench
