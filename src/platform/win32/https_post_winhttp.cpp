// SPDX-License-Identifier: MIT
// WinHTTP, a system DLL. WinHTTP is told to leave the server's certificate
// alone, and the Schannel engine's own check judges it (the same verdict as
// for the SMTP server, oauth_ca_file through crypt32) after the handshake
// and before the form, which holds the secrets, is written: the request
// goes out as headers first, its body only once the check has passed.
//
// WinHTTP runs asynchronously (WINHTTP_FLAG_ASYNC), so that no call of ours
// blocks in it: each step is started, and its completion comes to the
// status callback on a thread of WinHTTP's, which writes it into the
// request's Exchange and sets its event. The caller waits for that event
// in slices, looking at the cut-off and at the request's total time between
// them. When either passes it closes the request handle, which ends the
// step in flight; WinHTTP may still call back after that, until its last
// callback (WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING). So the Exchange, and
// every buffer WinHTTP may still write or read (the form, the answer's
// buffer), belong to the caller and to that last callback together, and
// the one of them that lets go last frees them. The caller waits for the
// last callback a short while only; past it, this module is kept loaded
// for good (as for an abandoned name lookup, name_lookup.h), since the
// callback's code is ours.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <string>

#include "platform/https_post.h"
#include "platform/name_lookup.h"
#include "platform/win32/server_certificate_win32.h"

namespace zel::platform {
namespace {

using Clock = CutOff::Clock;

// Sends one form as an HTTPS POST through blocking WinHTTP calls and gathers the answer into an
// HttpsResponse. HttpsPost splits the URL, opens session, connection and request in that order,
// sends the headers, judges the certificate, writes the form, then reads status and body. Each
// handle sits in an InternetHandle, so an early return closes what was opened so far, the request
// first and the session last. A failure leaves its text in `error`; `answered` is set only once
// the body has been read to its end.
struct InternetHandle {
  explicit InternetHandle(HINTERNET h) : handle(h) {}
  ~InternetHandle() {
    if (handle != nullptr) ::WinHttpCloseHandle(handle);
  }
  // A copy would close the same handle a second time.
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  HINTERNET handle;
};

// A length of -1 makes the API count the terminator too: "abc" gives n = 4, and the last resize
// cuts it back to 3. If the conversion fails, n is 0 and the single placeholder character is cut
// off, leaving an empty string.
std::wstring Wide(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(n > 0 ? static_cast<std::size_t>(n) : 1, L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
  wide.resize(wide.size() - 1);
  return wide;
}

std::string Narrow(const std::wstring& text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, narrow.data(), n, nullptr, nullptr);
  narrow.resize(narrow.size() - 1);
  return narrow;
}

std::string Failed(const char* what, DWORD error) {
  if (error == ERROR_WINHTTP_TIMEOUT) return std::string(what) + ": timed out";
  if (error == ERROR_WINHTTP_CANNOT_CONNECT) return std::string(what) + ": cannot connect";
  if (error == ERROR_WINHTTP_CONNECTION_ERROR) return std::string(what) + ": the connection failed";
  return std::string(what) + ": WinHTTP error " + std::to_string(error);
}

// How long a closed request's last callback is waited for before the
// module is kept for it instead.
constexpr std::chrono::milliseconds kLastCallbackWait{500};

// What one request shares with WinHTTP's callbacks. Set up before the
// first step; the fields of a completion are written by the callback
// before it sets `completed`, and read by the caller after its wait.
struct Exchange {
  Exchange()
      : completed(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        closed(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Exchange() {
    if (completed != nullptr) ::CloseHandle(completed);
    if (closed != nullptr) ::CloseHandle(closed);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The caller and WinHTTP's last callback; the one that ends it frees it.
  void LetGo() {
    if (owners.fetch_sub(1) == 1) delete this;
  }

  HANDLE completed;  // auto-reset: one completion per step
  HANDLE closed;     // the last callback came
  std::atomic<int> owners{2};
  DWORD status = 0;  // the completion's WINHTTP_CALLBACK_STATUS_*
  DWORD error = 0;   // of a WINHTTP_CALLBACK_STATUS_REQUEST_ERROR
  DWORD bytes = 0;   // read or written
  std::string form;  // the request's body, written from here
  char buffer[4096];  // the answer's bytes, read into here
};

void CALLBACK StatusCallback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD length) {
  auto* exchange = reinterpret_cast<Exchange*>(context);
  if (exchange == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      ::SetEvent(exchange->closed);
      exchange->LetGo();
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      exchange->error = static_cast<const WINHTTP_ASYNC_RESULT*>(information)->dwError;
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      exchange->bytes = information != nullptr ? *static_cast<const DWORD*>(information) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      exchange->bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    default:
      return;  // a notification, no step's end
  }
  exchange->status = status;
  ::SetEvent(exchange->completed);
}

// The request handle and its Exchange, for one HttpsPost: closed (and the
// last callback waited for) when it goes.
class AsyncRequest {
 public:
  AsyncRequest() = default;
  ~AsyncRequest() { Close(); }
  AsyncRequest(const AsyncRequest&) = delete;
  AsyncRequest& operator=(const AsyncRequest&) = delete;

  // Takes `handle` and gives it an Exchange and the callback; false when
  // WinHTTP would not have them (the handle is closed then).
  bool Take(HINTERNET handle) {
    handle_ = handle;
    if (handle_ == nullptr) return false;
    exchange_ = new (std::nothrow) Exchange;
    if (exchange_ == nullptr || exchange_->completed == nullptr || exchange_->closed == nullptr) {
      delete exchange_;
      exchange_ = nullptr;
      return false;
    }
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(exchange_);
    if (!::WinHttpSetOption(handle_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
        ::WinHttpSetStatusCallback(handle_, StatusCallback,
                                   WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      // No callback will come for it: the Exchange is the caller's alone.
      ::WinHttpCloseHandle(handle_);
      handle_ = nullptr;
      delete exchange_;
      exchange_ = nullptr;
      return false;
    }
    return true;
  }

  HINTERNET handle() const { return handle_; }
  Exchange& exchange() const { return *exchange_; }

  // Ends the step in flight, if any, and lets go of the Exchange.
  void Close() {
    if (handle_ == nullptr) return;
    ::WinHttpCloseHandle(handle_);
    handle_ = nullptr;
    const DWORD waited = ::WaitForSingleObject(exchange_->closed, static_cast<DWORD>(kLastCallbackWait.count()));
    // Not there yet: WinHTTP will call this module's callback later.
    if (waited != WAIT_OBJECT_0) KeepModuleForAbandonedLookup();
    exchange_->LetGo();
    exchange_ = nullptr;
  }

 private:
  HINTERNET handle_ = nullptr;
  Exchange* exchange_ = nullptr;
};

enum class Waited { kCompleted, kCutOff, kTimedOut };

// Waits for the completion of the step just started, until `deadline` or
// the cut-off, whichever passes first.
Waited WaitForStep(const Exchange& exchange, Clock::time_point deadline, const CutOff* cutOff) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (cutOff != nullptr && cutOff->Passed()) return Waited::kCutOff;
    if (now >= deadline) return Waited::kTimedOut;
    const Clock::time_point wake = cutOff != nullptr ? cutOff->WakeFor(deadline) : deadline;
    const auto slice = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(wake - now),
                                  std::chrono::milliseconds(1), std::chrono::milliseconds(CutOff::kLookAgain));
    if (::WaitForSingleObject(exchange.completed, static_cast<DWORD>(slice.count())) == WAIT_OBJECT_0)
      return Waited::kCompleted;
  }
}

}  // namespace

HttpsResponse HttpsPost(const HttpsRequest& request) {
  HttpsResponse response;
  if (!IsHttpsUrl(request.url)) {
    response.error = "not an https:// URL";
    return response;
  }
  const Clock::time_point deadline = Clock::now() + request.total;
  const std::wstring url = Wide(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS) {
    response.error = "not an https:// URL";
    return response;
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  const std::wstring path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                            std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // No proxy: the secrets go to the endpoint named and nowhere else.
  InternetHandle session(::WinHttpOpen(L"ZELMail", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (session.handle == nullptr) {
    response.error = Failed("WinHTTP could not start", ::GetLastError());
    return response;
  }
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
  protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
  if (!::WinHttpSetOption(session.handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    ::WinHttpSetOption(session.handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  const int connect = static_cast<int>(request.connect.count()), total = static_cast<int>(request.total.count());
  ::WinHttpSetTimeouts(session.handle, connect, connect, total, total);
  InternetHandle connection(::WinHttpConnect(session.handle, host.c_str(), parts.nPort, 0));
  if (connection.handle == nullptr) {
    response.error = Failed("cannot reach the endpoint", ::GetLastError());
    return response;
  }
  // Closed before the connection and the session.
  AsyncRequest call;
  if (!call.Take(::WinHttpOpenRequest(connection.handle, L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE))) {
    response.error = Failed("cannot make the request", ::GetLastError());
    return response;
  }
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(call.handle(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD ours = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
               SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  ::WinHttpSetOption(call.handle(), WINHTTP_OPTION_SECURITY_FLAGS, &ours, sizeof ours);

  Exchange& exchange = call.exchange();
  // Started, then its completion waited for; false with the error set.
  const auto step = [&](BOOL started, DWORD completion, const char* what) {
    if (!started) {
      response.error = Failed(what, ::GetLastError());
      return false;
    }
    switch (WaitForStep(exchange, deadline, request.cutOff)) {
      case Waited::kCutOff:
        response.error = "cut off by MAIL_Done";
        return false;
      case Waited::kTimedOut:
        response.error = std::string(what) + ": timed out";
        return false;
      case Waited::kCompleted:
        break;
    }
    if (exchange.status != completion) {
      response.error = Failed(what, exchange.error);
      return false;
    }
    return true;
  };

  const wchar_t* headers = L"Content-Type: application/x-www-form-urlencoded\r\nAccept: application/json\r\n";
  exchange.form = request.form;
  const DWORD length = static_cast<DWORD>(exchange.form.size());
  if (!step(::WinHttpSendRequest(call.handle(), headers, static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, length,
                                 reinterpret_cast<DWORD_PTR>(&exchange)),
            WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, "no answer"))
    return response;
  PCCERT_CONTEXT leaf = nullptr;
  DWORD size = sizeof leaf;
  TlsFailure verdict = TlsFailure::kNotTrusted;
  if (::WinHttpQueryOption(call.handle(), WINHTTP_OPTION_SERVER_CERT_CONTEXT, &leaf, &size) && leaf != nullptr) {
    verdict = CheckServerCertificate(leaf, Narrow(host), request.caFile);
    ::CertFreeCertificateContext(leaf);
  }
  if (verdict != TlsFailure::kNone) {
    response.refusedServer = true;
    response.error = std::string("the endpoint's certificate: ") + Describe(verdict);
    return response;
  }
  if (length != 0) {
    if (!step(::WinHttpWriteData(call.handle(), exchange.form.data(), length, nullptr),
              WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE, "the request could not be sent"))
      return response;
    if (exchange.bytes != length) {
      response.error = "the request could not be sent";
      return response;
    }
  }
  if (!step(::WinHttpReceiveResponse(call.handle(), nullptr), WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE, "no answer"))
    return response;
  DWORD status = 0;
  size = sizeof status;
  ::WinHttpQueryHeaders(call.handle(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  // Each read but the last brings a byte or more, and the body is bounded.
  for (;;) {
    if (!step(::WinHttpReadData(call.handle(), exchange.buffer, sizeof exchange.buffer, nullptr),
              WINHTTP_CALLBACK_STATUS_READ_COMPLETE, "the answer broke off"))
      return response;
    const DWORD got = exchange.bytes;
    if (got == 0) break;
    if (response.body.size() + got > kMostResponseBytes) {
      response.body.clear();
      response.error = "the answer is longer than 64 KiB";
      return response;
    }
    response.body.append(exchange.buffer, got);
  }
  response.status = static_cast<long>(status);
  response.answered = true;
  return response;
}

}  // namespace zel::platform
