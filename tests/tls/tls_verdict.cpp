// SPDX-License-Identifier: MIT
// One TLS handshake with the system's engine (OpenSSL here, Schannel under
// Wine) against a server that speaks TLS from the first byte, for the
// certificate table: the name the certificate must carry is given apart
// from the address connected to, so that wildcard names need no lookup.
// It prints one line: "verdict=ok TLSv1.3 220 ..." (the server's first
// line, read through TLS) or "verdict=" and why the handshake failed.
//
//   tls_verdict --port N [--address A] --name NAME [--ca-file F] [--fingerprint X]
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "platform/tls_connection.h"

int main(int argc, char** argv) {
  std::map<std::string, std::string> options = {{"--address", "127.0.0.1"}};
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  using namespace std::chrono_literals;
  zel::platform::TlsConnection connection;
  const unsigned port = static_cast<unsigned>(std::strtoul(options["--port"].c_str(), nullptr, 10));
  if (connection.Connect(options["--address"], port, 10s) != zel::platform::StreamSocket::ConnectResult::Connected) {
    std::cout << "verdict=no connection" << std::endl;
    return 1;
  }
  const zel::platform::TlsPolicy policy{options["--name"], options["--ca-file"], options["--fingerprint"]};
  const auto deadline = zel::platform::TlsConnection::Clock::now() + 20s;
  const zel::platform::TlsFailure failure = connection.StartTls(policy, deadline);
  if (failure != zel::platform::TlsFailure::kNone) {
    std::cout << "verdict=" << zel::platform::Describe(failure) << std::endl;
    return 0;
  }
  std::string greeting;
  char buffer[512];
  std::size_t received = 0;
  while (greeting.find('\n') == std::string::npos &&
         connection.Receive(buffer, sizeof buffer, &received, deadline) == zel::platform::StreamSocket::IoResult::Ok)
    greeting.append(buffer, received);
  std::cout << "verdict=ok " << connection.Version() << " " << greeting.substr(0, greeting.find_first_of("\r\n"))
            << std::endl;
  return 0;
}
