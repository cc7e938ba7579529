// SPDX-License-Identifier: MIT
// WinHTTP, a system DLL. WinHTTP is told to leave the server's certificate
// alone, and the Schannel engine's own check judges it (the same verdict as
// for the SMTP server, oauth_ca_file through crypt32) after the handshake
// and before the form, which holds the secrets, is written: the request
// goes out as headers first, its body only once the check has passed.
#include <windows.h>
#include <winhttp.h>

#include <memory>

#include "platform/https_post.h"
#include "platform/win32/server_certificate_win32.h"

namespace zel::platform {
namespace {

struct InternetHandle {
  explicit InternetHandle(HINTERNET h) : handle(h) {}
  ~InternetHandle() {
    if (handle != nullptr) ::WinHttpCloseHandle(handle);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  HINTERNET handle;
};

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

std::string Failed(const char* what) {
  const DWORD error = ::GetLastError();
  if (error == ERROR_WINHTTP_TIMEOUT) return std::string(what) + ": timed out";
  if (error == ERROR_WINHTTP_CANNOT_CONNECT) return std::string(what) + ": cannot connect";
  if (error == ERROR_WINHTTP_CONNECTION_ERROR) return std::string(what) + ": the connection failed";
  return std::string(what) + ": WinHTTP error " + std::to_string(error);
}

}  // namespace

HttpsResponse HttpsPost(const HttpsRequest& request) {
  HttpsResponse response;
  if (!IsHttpsUrl(request.url)) {
    response.error = "not an https:// URL";
    return response;
  }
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
                                       WINHTTP_NO_PROXY_BYPASS, 0));
  if (session.handle == nullptr) {
    response.error = Failed("WinHTTP could not start");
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
    response.error = Failed("cannot reach the endpoint");
    return response;
  }
  InternetHandle call(::WinHttpOpenRequest(connection.handle, L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (call.handle == nullptr) {
    response.error = Failed("cannot make the request");
    return response;
  }
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(call.handle, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD ours = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
               SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  ::WinHttpSetOption(call.handle, WINHTTP_OPTION_SECURITY_FLAGS, &ours, sizeof ours);
  const wchar_t* headers = L"Content-Type: application/x-www-form-urlencoded\r\nAccept: application/json\r\n";
  const DWORD length = static_cast<DWORD>(request.form.size());
  if (!::WinHttpSendRequest(call.handle, headers, static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, length, 0)) {
    response.error = Failed("no answer");
    return response;
  }
  PCCERT_CONTEXT leaf = nullptr;
  DWORD size = sizeof leaf;
  TlsFailure verdict = TlsFailure::kNotTrusted;
  if (::WinHttpQueryOption(call.handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &leaf, &size) && leaf != nullptr) {
    verdict = CheckServerCertificate(leaf, Narrow(host), request.caFile);
    ::CertFreeCertificateContext(leaf);
  }
  if (verdict != TlsFailure::kNone) {
    response.refusedServer = true;
    response.error = std::string("the endpoint's certificate: ") + Describe(verdict);
    return response;
  }
  DWORD written = 0;
  if (length != 0 && (!::WinHttpWriteData(call.handle, request.form.data(), length, &written) || written != length)) {
    response.error = Failed("the request could not be sent");
    return response;
  }
  if (!::WinHttpReceiveResponse(call.handle, nullptr)) {
    response.error = Failed("no answer");
    return response;
  }
  DWORD status = 0;
  size = sizeof status;
  ::WinHttpQueryHeaders(call.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
  for (;;) {
    char buffer[4096];
    DWORD got = 0;
    if (!::WinHttpReadData(call.handle, buffer, sizeof buffer, &got)) {
      response.error = Failed("the answer broke off");
      return response;
    }
    if (got == 0) break;
    if (response.body.size() + got > kMostResponseBytes) {
      response.body.clear();
      response.error = "the answer is longer than 64 KiB";
      return response;
    }
    response.body.append(buffer, got);
  }
  response.status = static_cast<long>(status);
  response.answered = true;
  return response;
}

}  // namespace zel::platform
