// SPDX-License-Identifier: MIT
// Benchmark 3: peak resident memory of a host that queues and delivers one
// 64 MB mail to smtp-sink, against the same host queuing nothing. Each host
// is a fresh child process (this program in its host role), so each peak
// starts clean; both build the same 64 MB body in their own buffer, so the
// difference is what the library's copies of it cost.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/bench_support.h"
#include "support/library_exports.h"
#include "support/child_process.h"

namespace zb = zel::bench;

namespace {

constexpr std::size_t kBodySize = 64u << 20;

// The host: `queue` or `none`, the sink's port. Tells "ready", waits for
// the parent's word (the sink has the mail), stops the library, and tells
// its peak.
int Host(const std::string& mode, unsigned port) {
  zel::test::LibraryExports mail;
  if (mail.Init(0) != 1 || mail.InitSMTP("127.0.0.1", port) != 1) return 3;
  const std::string body = zb::MixedBody(kBodySize);
  if (mode == "queue")
    mail.SendPlainMailQueued("Ann <ann@example.org>", "host@example.org", "Large mail", body.c_str());
  zel::test::TellParent("ready");
  zel::test::HearFromParent();
  mail.Done();
  zel::test::TellParent(std::to_string(zb::PeakResidentBytes()));
  return 0;
}

// Runs one host; its peak in bytes, or -1. `delivered` tells whether the
// sink got the mail.
int64_t RunHost(zb::SmtpSink& sink, const std::string& mode, bool* delivered) {
  const int64_t before = sink.Messages();
  zel::test::ChildProcess host("memory_host", {mode, std::to_string(sink.Port())});
  if (host.ReadLine(60000) != "ready") return -1;
  *delivered = mode != "queue" || sink.WaitForMessages(before + 1, zb::IsShort() ? 15000 : 120000) > before;
  host.WriteLine("go");
  const std::string peak = host.ReadLine(60000);
  if (host.Wait(30000) != 0 || peak.empty()) return -1;
  return std::atoll(peak.c_str());
}

}  // namespace

ZEL_CHILD_ROLE(memory_host) {
  if (args.size() != 2) return 2;
  return Host(args[0], static_cast<unsigned>(std::atoi(args[1].c_str())));
}

int main(int argc, char** argv) {
  if (int code = 0; zel::test::RunChildRoleIfAsked(argc, argv, &code)) return code;
  zb::ParseArgs(argc, argv);

  zb::SmtpSink sink;
  bool unused = false, delivered = false;
  const int64_t idle = RunHost(sink, "none", &unused);
  const int64_t busy = RunHost(sink, "queue", &delivered);
  if (idle < 0 || busy < 0) {
    std::fprintf(stderr, "memory: a host process failed\n");
    return 2;
  }
  const double extra = static_cast<double>(busy - idle);
  const double copies = extra / static_cast<double>(kBodySize);
  char line[512];
  std::snprintf(line, sizeof line,
                "memory, one 64 MB mail: peak %.1f MB, queuing nothing %.1f MB, extra %.1f MB = "
                "%.2f x body%s (target: < 3.5 x body)",
                busy / 1048576.0, idle / 1048576.0, extra / 1048576.0, copies,
                delivered ? "" : "; NOT DELIVERED to smtp-sink, figure is for queuing only");
  zb::Report(line, delivered && copies < 3.5);
  return 0;
}
