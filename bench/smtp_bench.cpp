// SPDX-License-Identifier: MIT
// Benchmarks 1 and 5, both against Postfix's smtp-sink on loopback.
//  1. Delivery rate: the worker's own delivery path, one connection per
//     mail, called back to back as the worker calls it while jobs wait,
//     against Postfix's smtp-source sending as many mails of the same size
//     over one session, one connection per mail, to the same sink.
//  5. End to end: a host (this program in its host role, loading the
//     library by path) queues 10 mails; the time until the sink has the
//     last one, beside the polling design's bound of one idle poll plus ten
//     deliveries at the rate of benchmark 1.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "mailer/mail_job.h"
#include "support/bench_support.h"
#include "support/library_exports.h"
#include "support/child_process.h"


namespace zb = zel::bench;

namespace {

constexpr const char* kTo = "ann@example.org";
constexpr const char* kFrom = "host@example.org";
constexpr int kBurst = 10;
constexpr double kIdlePollSeconds = 0.3;

struct Rates {
  double library = 0, peer = 0;  // mails per second
  int64_t libraryDelivered = 0, peerDelivered = 0;
};

// Seconds for the library to deliver `count` mails of `size` bytes; the
// jobs are made before the clock starts, as the worker finds them queued.
// `*fewest` comes down to the mails the sink got of the run, if fewer.
double LibraryRun(zb::SmtpSink& sink, int count, std::size_t size, int64_t* fewest) {
  const zel::CMailJob job(kTo, kFrom, "Rate test", zb::PlainBody(size));
  const zb::BackToBack run = zb::DeliverBackToBack(sink, job, count, 5000);
  *fewest = std::min(*fewest, run.delivered);
  return run.Seconds();
}

double PeerRun(zb::SmtpSink& sink, int count, std::size_t size, int64_t* fewest) {
  const int64_t base = sink.Messages();
  const int64_t start = zb::RunSmtpSource(sink, count, size, kFrom, kTo);
  const int64_t end = zb::NowNs();
  *fewest = std::min(*fewest, sink.WaitForMessages(base + count, 5000) - base);
  return static_cast<double>(end - start) * 1e-9;
}

// Rounds alternate between the two (zb::Alternate); the rates are count /
// each side's median run.
Rates DeliveryRate(zb::SmtpSink& sink, std::size_t size, const char* label) {
  const int count = zb::IsShort() ? 200 : 2000;
  const int rounds = zb::IsShort() ? 1 : 5;
  Rates r;
  r.libraryDelivered = r.peerDelivered = count;
  const zb::Alternated a =
      zb::Alternate(rounds, [&] { return LibraryRun(sink, count, size, &r.libraryDelivered); },
                    [&] { return PeerRun(sink, count, size, &r.peerDelivered); });
  r.library = count / a.ours;
  r.peer = count / a.peer;
  const bool allThere = r.libraryDelivered == count && r.peerDelivered == count;
  char line[512];
  std::snprintf(line, sizeof line,
                "smtp rate %s x %d, %d rounds: library %.0f mails/s, smtp-source %.0f mails/s; "
                "ratio %.2f (rounds %.2f to %.2f) (target >= 1.0)%s",
                label, count, rounds, r.library, r.peer, a.ratio, a.low, a.high,
                allThere ? ""
                         : (" ; sink got " + std::to_string(r.libraryDelivered) + " from the library, " +
                            std::to_string(r.peerDelivered) + " from smtp-source")
                               .c_str());
  zb::Report(line, allThere && a.ratio >= 1.0);
  return r;
}

// The host: waits for each "go N" (N ms of delay, to vary where the
// worker's poll stands), tells the moment it starts queuing, queues
// kBurst mails; "done" ends it.
int Host(unsigned port) {
  zel::test::LibraryExports mail;
  if (mail.Init(0) != 1 || mail.InitSMTP("127.0.0.1", port) != 1) return 3;
  const std::string body = zb::PlainBody(1024);
  zel::test::TellParent("ready");
  for (int i = 0; i < 100; ++i) {
    const std::string word = zel::test::HearFromParent();
    if (word.rfind("go ", 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(word.c_str() + 3)));
    zel::test::TellParent(std::to_string(zb::NowNs()));
    for (int m = 0; m < kBurst; ++m) mail.SendPlainMailQueued(kTo, kFrom, "Burst", body.c_str());
  }
  mail.Done();
  return 0;
}

void EndToEnd(zb::SmtpSink& sink, double perMailSeconds) {
  zel::test::ChildProcess host("burst_host", {std::to_string(sink.Port())});
  if (host.ReadLine(30000) != "ready") {
    std::fprintf(stderr, "end to end: host did not start\n");
    std::exit(2);
  }
  // Run 0 is the host's first delivery, which also pays the process's
  // one-time start (first connection, code paged in); it is shown apart
  // and the warm runs are judged.
  // The worker is let go to sleep after each burst (kSettleMs) before the
  // host waits its delay and queues the next, so the whole burst is queued
  // while the worker sleeps, as the bound supposes; the delays put the
  // burst at different points of its 300 ms sleep, from just after the
  // start of one (the worst: 283 ms, just past its look at 280 ms) to its end.
  constexpr int kSettleMs = 20;
  constexpr int kDelaysMs[] = {283, 140, 0, 213, 70, 250, 105};
  const int reps = 1 + (zb::IsShort() ? 2 : 7);
  std::vector<double> times, firsts, rests;
  bool allThere = true;
  for (int rep = 0; rep < reps; ++rep) {
    const int64_t base = sink.Messages();
    if (rep > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    host.WriteLine("go " + std::to_string(rep == 0 ? 0 : kDelaysMs[rep - 1]));
    const int64_t start = std::atoll(host.ReadLine(30000).c_str());
    const int64_t got = sink.WaitForMessages(base + kBurst, zb::IsShort() ? 10000 : 30000);
    if (got < base + kBurst || start == 0) {
      allThere = false;
      break;
    }
    const int64_t first = sink.TimeOfMessage(base + 1), last = sink.TimeOfMessage(base + kBurst);
    times.push_back(static_cast<double>(last - start) * 1e-9);
    firsts.push_back(static_cast<double>(first - start) * 1e-9);
    rests.push_back(static_cast<double>(last - first) * 1e-9);
  }
  host.WriteLine("done");
  host.Wait(30000);
  const double bound = kIdlePollSeconds + kBurst * perMailSeconds;
  char line[640];
  if (!allThere) {
    std::snprintf(line, sizeof line, "end to end, %d mails: the sink did not get them all", kBurst);
    zb::Report(line, false);
    return;
  }
  // The worst warm run against the bound, and where its time went: the
  // wait for the worker's poll (to the first mail) and the nine after it.
  const double cold = times[0], coldFirst = firsts[0];
  const std::size_t worstAt = static_cast<std::size_t>(
      std::max_element(times.begin() + 1, times.end()) - times.begin());
  const double worst = times[worstAt], worstFirst = firsts[worstAt], worstRest = rests[worstAt];
  std::vector<double> warm(times.begin() + 1, times.end());
  const double median = zb::Quantile(warm, 0.5);
  std::snprintf(line, sizeof line,
                "end to end, %d mails x %d warm runs: median %.1f ms, worst %.1f ms (first mail "
                "at %.1f ms, the other %d in %.1f ms); bound 300 ms + %d x %.3f ms = %.1f ms; "
                "worst/bound %.3f (target <= 1.0); cold first run %.1f ms (first mail at %.1f ms)",
                kBurst, reps - 1, median * 1e3, worst * 1e3, worstFirst * 1e3, kBurst - 1,
                worstRest * 1e3, kBurst, perMailSeconds * 1e3, bound * 1e3, worst / bound,
                cold * 1e3, coldFirst * 1e3);
  zb::Report(line, worst <= bound);
}

}  // namespace

ZEL_CHILD_ROLE(burst_host) {
  if (args.size() != 1) return 2;
  return Host(static_cast<unsigned>(std::atoi(args[0].c_str())));
}

int main(int argc, char** argv) {
  if (int code = 0; zel::test::RunChildRoleIfAsked(argc, argv, &code)) return code;
  zb::ParseArgs(argc, argv);
  zb::SmtpSink sink;
  const Rates small = DeliveryRate(sink, 1024, "1KB");
  DeliveryRate(sink, 100 * 1024, "100KB");
  EndToEnd(sink, small.library > 0 ? 1.0 / small.library : 0);
  return 0;
}
