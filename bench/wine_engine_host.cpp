// SPDX-License-Identifier: MIT
// The Windows side of bench_wine: this program runs under Wine and times
// the engine built for Windows (zel::DeliverJobViaSmtp over Winsock, as the
// DLL runs it) and bench/peer's minimal blocking Winsock client, on the
// same sink. Usage: bench_wine_host PORT SIZE; then, on stdin, lines
// "engine N" or "client N" (N mails) each answered on stdout with the
// seconds the N mails took, or "failed"; "done" or end of input ends it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mailer/mail_job.h"
#include "peer/minimal_smtp_client.h"
#include "smtp/smtp_delivery.h"
#include "support/mail_text.h"

namespace {

constexpr const char* kTo = "ann@example.org";
constexpr const char* kFrom = "host@example.org";
constexpr const char* kServer = "127.0.0.1";

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !MinimalSmtpStartup()) return 2;
  const unsigned port = static_cast<unsigned>(std::atoi(argv[1]));
  const zel::CMailJob job(kTo, kFrom, "Wine test",
                         zel::bench::PlainBody(static_cast<std::size_t>(std::atol(argv[2]))));
  const std::string text = zel::bench::WireText(job);
  std::printf("ready\n");
  std::fflush(stdout);
  char command[64];
  for (int i = 0; i < 1000 && std::fgets(command, sizeof command, stdin) != nullptr; ++i) {
    char what[16] = "";
    int count = 0;
    if (std::sscanf(command, "%15s %d", what, &count) != 2 || count <= 0) break;
    bool ok = true;
    double seconds = 0;
    if (std::strcmp(what, "engine") == 0) {
      // Made before the clock, as queued.
      std::vector<zel::CMailJob> jobs(static_cast<std::size_t>(count), job);
      const std::string server = kServer;
      const auto start = Clock::now();
      for (auto& j : jobs) zel::DeliverJobViaSmtp(server, port, j);
      seconds = Since(start);
    } else {
      const std::vector<std::string> texts(static_cast<std::size_t>(count), text);
      const auto start = Clock::now();
      for (const auto& t : texts) ok = MinimalSmtpSend(kServer, port, kFrom, kTo, t.data(), t.size()) && ok;
      seconds = Since(start);
    }
    if (ok) {
      std::printf("%.9f\n", seconds);
    } else {
      std::printf("failed\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
