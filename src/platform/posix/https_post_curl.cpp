// SPDX-License-Identifier: MIT
// libcurl with one easy handle per request: nothing is shared between
// threads but curl's global state, set up once. Signals are off
// (CURLOPT_NOSIGNAL), as a library in a host's process must have them.
#include <curl/curl.h>

#include <mutex>

#include "platform/https_post.h"

namespace zel::platform {
namespace {

// Filled by Take during the transfer; tooLong lets HttpsPost tell its own size stop from a network
// failure.
struct Received {
  std::string body;
  bool tooLong = false;
};

// curl calls this for each piece of the body, on the thread inside curl_easy_perform. Returning
// less than n makes curl fail the transfer; a body that exactly reaches the limit still passes.
std::size_t Take(char* data, std::size_t size, std::size_t count, void* context) {
  auto* received = static_cast<Received*>(context);
  const std::size_t n = size * count;
  if (received->body.size() + n > kMostResponseBytes) {
    received->tooLong = true;
    return 0;  // ends the transfer
  }
  received->body.append(data, n);
  return n;
}

// Sole owner of the handle, so each early return in HttpsPost cleans up; a copy would clean up
// twice.
class EasyHandle {
 public:
  EasyHandle() : handle_(curl_easy_init()) {}
  ~EasyHandle() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  CURL* get() const { return handle_; }

 private:
  CURL* handle_;
};

}  // namespace

HttpsResponse HttpsPost(const HttpsRequest& request) {
  static std::once_flag once;
  // Written only inside call_once, so a failed start is remembered and reported to later callers,
  // not retried.
  static CURLcode setUp = CURLE_OK;
  std::call_once(once, [] { setUp = curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpsResponse response;
  if (setUp != CURLE_OK) {
    response.error = "libcurl could not start";
    return response;
  }
  if (!IsHttpsUrl(request.url)) {
    response.error = "not an https:// URL";
    return response;
  }
  EasyHandle easy;
  CURL* curl = easy.get();
  if (curl == nullptr) {
    response.error = "libcurl could not start";
    return response;
  }
  Received received;
  char error[CURL_ERROR_SIZE] = "";
  // curl keeps only the pointer, so the list is freed after the transfer.
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect comes back to the caller as its 3xx status.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The star matches every host, so proxy variables in the environment have no effect.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!request.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total.count()));
  // Not copied by curl: request.form must stay unchanged until curl_easy_perform returns.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.form.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.form.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Take);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  const CURLcode result = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  // Tested before result, which would only show a write error here.
  if (received.tooLong) {
    response.error = "the answer is longer than 64 KiB";
    return response;
  }
  if (result != CURLE_OK) {
    // Certificate, CA file and handshake failures set this; a timeout or an unreachable host
    // leaves it false.
    response.refusedServer = result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE ||
                             result == CURLE_SSL_CONNECT_ERROR;
    response.error = error[0] != '\0' ? error : curl_easy_strerror(result);
    return response;
  }
  // An HTTP error such as 404 also gets here and counts as answered, so callers must check status.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  response.answered = true;
  response.body = std::move(received.body);
  return response;
}

}  // namespace zel::platform
