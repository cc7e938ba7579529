// SPDX-License-Identifier: MIT
// Benchmark 4: what queuing costs the host, and what the idle worker costs
// the machine. The library is loaded by path like a host loads it.
//  - MAIL_SendPlainMailQueued with a 1 KB body while the queue is below its
//    threshold, against the host copying the same four strings to the heap
//    itself (malloc + memcpy), sampled call by call side by side.
//  - CPU time of the idle worker over a window, against a thread that only
//    sleeps in the worker's idle poll steps over the same window.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_support.h"
#include "support/library_exports.h"

namespace zb = zel::bench;

namespace {

constexpr int kBatch = 9;             // stays below the queue threshold of 10
constexpr int kIdlePollMs = 300;      // the worker's idle poll step
constexpr int kDrainMs = kIdlePollMs + 20;  // one idle poll at least, so the batch is drained

inline void Keep(void* p) { asm volatile("" : : "r"(p) : "memory"); }

int64_t CpuOf(const std::vector<pid_t>& tids) {
  int64_t ns = 0;
  for (pid_t t : tids) ns += zb::ThreadCpuNs(t);
  return ns;
}

void Enqueue(zel::test::LibraryExports& mail) {
  const std::string to = "Ann Example <ann@example.org>;bob@example.org";
  const std::string from = "host@example.org";
  const std::string subject = "Nightly report";
  const std::string body = zb::PlainBody(1024);
  const char* strings[] = {to.c_str(), from.c_str(), subject.c_str(), body.c_str()};

  const int batches = zb::IsShort() ? 10 : 60;
  std::vector<double> library, peer;
  for (int b = 0; b < batches; ++b) {
    for (int i = 0; i < kBatch; ++i) {
      int64_t start = zb::NowNs();
      mail.SendPlainMailQueued(strings[0], strings[1], strings[2], strings[3]);
      library.push_back(static_cast<double>(zb::NowNs() - start));

      void* copies[4];
      start = zb::NowNs();
      for (int s = 0; s < 4; ++s) {
        const std::size_t n = std::strlen(strings[s]) + 1;
        copies[s] = std::malloc(n);
        std::memcpy(copies[s], strings[s], n);
        Keep(copies[s]);
      }
      peer.push_back(static_cast<double>(zb::NowNs() - start));
      for (void* c : copies) std::free(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kDrainMs));
  }
  const double libMedian = zb::Quantile(library, 0.5), libP99 = zb::Quantile(library, 0.99);
  const double peerMedian = zb::Quantile(peer, 0.5), peerP99 = zb::Quantile(peer, 0.99);
  char line[512];
  std::snprintf(line, sizeof line,
                "enqueue 1KB: median %.2f us, p99 %.2f us (%zu calls); malloc+memcpy peer: median "
                "%.3f us, p99 %.3f us; median ratio %.1f (target: median < 5 us)",
                libMedian / 1e3, libP99 / 1e3, library.size(), peerMedian / 1e3, peerP99 / 1e3,
                libMedian / peerMedian);
  zb::Report(line, libMedian < 5000);
}

void Idle(const std::vector<pid_t>& workerTids) {
  const int windowMs = zb::IsShort() ? 2000 : 10000;
  std::atomic<bool> stop{false};
  std::atomic<pid_t> peerTid{0};
  std::thread sleeper([&] {
    peerTid = zb::CurrentTid();
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(kIdlePollMs));
  });
  while (peerTid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int64_t worker0 = CpuOf(workerTids), peer0 = zb::ThreadCpuNs(peerTid);
  std::this_thread::sleep_for(std::chrono::milliseconds(windowMs));
  const int64_t workerNs = CpuOf(workerTids) - worker0, peerNs = zb::ThreadCpuNs(peerTid) - peer0;
  stop = true;
  sleeper.join();

  const double target = 10.0 * windowMs / 10000;  // 10 ms per 10 s
  char line[512];
  std::snprintf(line, sizeof line,
                "idle worker over %.0f s: %.3f ms CPU; sleeping peer thread: %.3f ms; ratio %.2f "
                "(target: < %.1f ms)",
                windowMs / 1e3, workerNs / 1e6, peerNs / 1e6,
                peerNs > 0 ? static_cast<double>(workerNs) / static_cast<double>(peerNs) : 0.0,
                target);
  zb::Report(line, workerNs / 1e6 < target);
}

}  // namespace

int main(int argc, char** argv) {
  zb::ParseArgs(argc, argv);
  zel::test::LibraryExports mail;
  const std::vector<pid_t> before = zb::ThreadIds();
  if (mail.Init(0) != 1) {
    std::fprintf(stderr, "MAIL_Init failed\n");
    return 2;
  }
  std::vector<pid_t> workerTids;
  for (pid_t t : zb::ThreadIds()) {
    if (std::find(before.begin(), before.end(), t) == before.end()) workerTids.push_back(t);
  }
  // Mode None: the worker drops each job as it takes it, so only the
  // host's side of queuing is measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(kDrainMs));
  Idle(workerTids);
  Enqueue(mail);
  mail.Done();
  return 0;
}
