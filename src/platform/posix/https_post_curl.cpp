// SPDX-License-Identifier: MIT
// libcurl with one easy handle per request, driven through a multi handle
// of its own: nothing is shared between threads but curl's global state,
// set up once. Signals are off (CURLOPT_NOSIGNAL), as a library in a
// host's process must have them.
//
// libcurl runs over OpenSSL, so the whole request is one LibraryStep
// (process_end_posix.cpp): at the end of the process it is refused, or it
// looks every kLookAgainMs whether to leave and then aborts, and the end
// waits for it no longer than that. The cut-off of a stopping mailer ends
// it the same way. An aborted request does not wait for libcurl's resolver
// thread (CURLOPT_QUICK_EXIT): a name server that never answers would hold
// it past any bound. That thread runs libcurl's code, loaded with this
// module, so an abort pins the module for as long as the process (and a
// reload after it gets the kept instance, see name_lookup.h).
#include <curl/curl.h>

#include <mutex>

#include "platform/https_post.h"
#include "platform/name_lookup.h"
#include "platform/process_end.h"

namespace zel::platform {
namespace {

struct Received {
  std::string body;
  bool tooLong = false;
};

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

class MultiHandle {
 public:
  MultiHandle() : handle_(curl_multi_init()) {}
  ~MultiHandle() {
    if (handle_ != nullptr) curl_multi_cleanup(handle_);
  }
  MultiHandle(const MultiHandle&) = delete;
  MultiHandle& operator=(const MultiHandle&) = delete;
  CURLM* get() const { return handle_; }

 private:
  CURLM* handle_;
};

constexpr int kLookAgainMs = 50;

// Runs the transfer of `curl` to its end, or until the process ends or
// the request's cut-off passes: then *abandoned is set and the transfer
// stops where it is.
CURLcode Perform(CURL* curl, const HttpsRequest& request, bool* abandoned) {
  MultiHandle multi;
  if (multi.get() == nullptr || curl_multi_add_handle(multi.get(), curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  // Bounded by the request's own total time, which libcurl ends; the
  // count is a second bound should it not.
  const long mostLooks = static_cast<long>((request.total.count() + request.connect.count()) / kLookAgainMs) + 100;
  const CutOff* cutOff = request.cutOff;
  for (long looks = 0;; ++looks) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      for (CURLMsg* message; (message = curl_multi_info_read(multi.get(), &left)) != nullptr;)
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      break;
    }
    if (LibraryStep::ToLeave() || (cutOff != nullptr && cutOff->Passed()) || looks > mostLooks) {
      *abandoned = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int ready = 0;
    if (curl_multi_poll(multi.get(), nullptr, 0, kLookAgainMs, &ready) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), curl);
  return result;
}

}  // namespace

HttpsResponse HttpsPost(const HttpsRequest& request) {
  HttpsResponse response;
  const LibraryStep step;
  if (!step.Entered()) {
    response.error = "the process is ending";
    return response;
  }
  static std::once_flag once;
  static CURLcode setUp = CURLE_OK;
  std::call_once(once, [] { setUp = curl_global_init(CURL_GLOBAL_DEFAULT); });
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
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!request.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total.count()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.form.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.form.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Take);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  bool abandoned = false;
  const CURLcode result = Perform(curl, request, &abandoned);
  curl_slist_free_all(headers);
  if (abandoned) {
    // The resolver thread may still be in libcurl, which this module holds.
    KeepModuleForAbandonedLookup();
    response.error = LibraryStep::ToLeave() ? "the process is ending" : "cut off by MAIL_Done";
    return response;
  }
  if (received.tooLong) {
    response.error = "the answer is longer than 64 KiB";
    return response;
  }
  if (result != CURLE_OK) {
    response.refusedServer = result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE ||
                             result == CURLE_SSL_CONNECT_ERROR;
    response.error = error[0] != '\0' ? error : curl_easy_strerror(result);
    return response;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  response.answered = true;
  response.body = std::move(received.body);
  return response;
}

}  // namespace zel::platform
