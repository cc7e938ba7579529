// SPDX-License-Identifier: MIT
// The SMTP engine against the least a client can do: the worker's own
// delivery (zel::DeliverJobViaSmtp, one connection per mail, called back to
// back as the worker calls it while jobs wait) beside bench/peer's minimal
// C client sending the same text over the same dialogue, both to one
// smtp-sink, at 1 KB, 100 KB, 1 MB and 10 MB.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mailer/mail_job.h"
#include "peer/minimal_smtp_client.h"
#include "support/bench_support.h"

namespace zb = zel::bench;

namespace {

constexpr const char* kTo = "ann@example.org";
constexpr const char* kFrom = "host@example.org";
constexpr const char* kServer = "127.0.0.1";

struct Size {
  const char* label;
  std::size_t bytes;
  int count, shortCount;  // mails per run; each has its own copy of the body
};

// Seconds for `count` copies of `job`; the jobs (or texts) are made before
// the clock starts. Exits when the sink did not count them all.
double Engine(zb::SmtpSink& sink, const zel::CMailJob& job, int count) {
  const zb::BackToBack run = zb::DeliverBackToBack(sink, job, count, 10000);
  if (run.delivered < count) {
    std::fprintf(stderr, "engine: the sink did not count every mail\n");
    std::exit(2);
  }
  return run.Seconds();
}

double Client(zb::SmtpSink& sink, const std::string& text, int count) {
  std::vector<std::string> texts(static_cast<std::size_t>(count), text);
  const int64_t base = sink.Messages();
  const int64_t start = zb::NowNs();
  for (const auto& t : texts) {
    if (MinimalSmtpSend(kServer, sink.Port(), kFrom, kTo, t.data(), t.size()) != 1) {
      std::fprintf(stderr, "minimal client: a mail failed\n");
      std::exit(2);
    }
  }
  const int64_t end = zb::NowNs();
  if (sink.WaitForMessages(base + count, 10000) < base + count) {
    std::fprintf(stderr, "minimal client: the sink did not count every mail\n");
    std::exit(2);
  }
  return static_cast<double>(end - start) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  zb::ParseArgs(argc, argv);
  zb::SmtpSink sink;
  // Many short rounds: the machine's load swings within seconds, and the
  // median of many close pairs is steadier than that of a few long ones.
  const int rounds = zb::IsShort() ? 3 : 21;
  const Size sizes[] = {{"1KB", 1024, 300, 100},
                        {"100KB", 100 * 1024, 60, 20},
                        {"1MB", 1024 * 1024, 12, 4},
                        {"10MB", 10 * 1024 * 1024, 2, 1}};
  for (const Size& size : sizes) {
    const int count = zb::IsShort() ? size.shortCount : size.count;
    const zel::CMailJob job(kTo, kFrom, "Engine test", zb::PlainBody(size.bytes));
    const std::string text = zb::WireText(job);
    const zb::Alternated r = zb::Alternate(
        rounds, [&] { return Engine(sink, job, count); }, [&] { return Client(sink, text, count); });
    char line[512];
    std::snprintf(line, sizeof line,
                  "engine %s x %d, %d rounds: engine %.0f mails/s, minimal C client %.0f mails/s; "
                  "ratio %.3f (rounds %.3f to %.3f) (target >= 1.0)",
                  size.label, count, rounds, count / r.ours, count / r.peer, r.ratio, r.low, r.high);
    zb::Report(line, r.ratio >= 1.0);
  }
  return 0;
}
