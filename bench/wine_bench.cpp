// SPDX-License-Identifier: MIT
// The engine as the Windows DLL runs it, under Wine: bench_wine_host (the
// engine built for Windows beside a minimal blocking Winsock client) runs
// in a Wine prefix of its own and sends 1 KB mails to a smtp-sink on this
// side; rounds alternate the two. Usage: bench_wine [--short]; the host
// program's path comes from ZELMAIL_WINE_HOST (bench/run sets it), and
// without it the benchmark says so and measures nothing.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/bench_support.h"
#include "support/child_process.h"

namespace zb = zel::bench;

namespace {

constexpr std::size_t kBodySize = 1024;

}  // namespace

int main(int argc, char** argv) {
  zb::ParseArgs(argc, argv);
  const char* host = std::getenv("ZELMAIL_WINE_HOST");
  const char* prefix = std::getenv("ZELMAIL_WINE_PREFIX");
  if (host == nullptr || prefix == nullptr) {
    std::printf("skip wine: no Windows build (ZELMAIL_WINE_HOST, ZELMAIL_WINE_PREFIX)\n");
    return 0;
  }
  zb::SmtpSink sink;
  auto wine = zel::test::ChildProcess::Program(
      ZELMAIL_SOURCE_DIR "/tools/wine-run",
      {prefix, host, std::to_string(sink.Port()), std::to_string(kBodySize)});
  // Windows writes its line ends as CRLF.
  const auto readLine = [&](int timeoutMs) {
    std::string line = wine.ReadLine(timeoutMs);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  // A fresh prefix is made on first use, which takes a while.
  if (readLine(300000) != "ready") {
    std::fprintf(stderr, "bench_wine: the host program did not start under Wine\n");
    return 2;
  }
  // Wine's timings swing with the wineserver's scheduling: many short
  // rounds, so that the median round is one of calm.
  const int count = zb::IsShort() ? 100 : 200;
  const int rounds = zb::IsShort() ? 5 : 31;
  const auto run = [&](const char* what) {
    const int64_t base = sink.Messages();
    wine.WriteLine(std::string(what) + " " + std::to_string(count));
    const std::string answer = readLine(120000);
    const double seconds = std::atof(answer.c_str());
    if (seconds <= 0 || sink.WaitForMessages(base + count, 10000) < base + count) {
      std::fprintf(stderr, "bench_wine: %s run failed (%s)\n", what, answer.c_str());
      std::exit(2);
    }
    return seconds;
  };
  const zb::Alternated r = zb::Alternate(rounds, [&] { return run("engine"); }, [&] { return run("client"); });
  wine.WriteLine("done");
  wine.Wait(30000);
  // Time per mail, the engine's against the client's: the inverse ratios.
  char line[512];
  std::snprintf(line, sizeof line,
                "wine 1KB x %d, %d rounds: engine %.0f us/mail, blocking Winsock client %.0f us/mail; "
                "engine/client time %.3f (rounds %.3f to %.3f) (target <= 1.05)",
                count, rounds, r.ours / count * 1e6, r.peer / count * 1e6, 1 / r.ratio, 1 / r.high,
                1 / r.low);
  zb::Report(line, 1 / r.ratio <= 1.05);
  return 0;
}
