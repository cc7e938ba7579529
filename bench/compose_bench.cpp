// SPDX-License-Identifier: MIT
// Benchmark 11: what a mail costs before and around the wire. Composing a
// 1 KB mail (the header from a job as the delivery fills it) against a C
// header written with snprintf and strftime from localtime_r; then the
// system calls of a delivered mail, counted by strace -c over 100 mails:
// the engine (zel::DeliverJobViaSmtp, one connection a mail) beside
// bench/peer's minimal C client, both to one smtp-sink, and composing
// alone. Each count is a child process (this program in a role) run under
// strace twice, with 10 and with 110 mails, so that what a process does
// once (loading, the first mail's readings) drops out of the difference.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mailer/mail_job.h"
#include "peer/minimal_smtp_client.h"
#include "smtp/outgoing_message.h"
#include "smtp/smtp_delivery.h"
#include "support/bench_support.h"
#include "support/child_process.h"

namespace zb = zel::bench;

namespace {

constexpr const char* kTo = "Ann <ann@example.org>;bob@example.org";
constexpr const char* kFrom = "host@example.org";
constexpr const char* kSubject = "Compose test";
constexpr const char* kServer = "127.0.0.1";

inline void Keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// What the SMTP delivery does with a job before it sends.
std::size_t Compose(zel::CMailJob& job) {
  zel::COutgoingMessage message;
  zb::FillAsDelivery(message, job);
  message.Compose();
  Keep(message.header.data());
  zb::GiveBack(message, job);
  return message.header.size();
}

// The peer: the same header lines as a C program writes them, the date by
// strftime from localtime_r (which reads the zone once per process), the
// Message-ID from a counter.
std::size_t ComposeInC(const zel::CMailJob& job, char* out, std::size_t capacity) {
  static unsigned long counter = 0;
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&now, &parts);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &parts);
  const int n = std::snprintf(
      out, capacity,
      "From: %s\r\nTo: Ann <ann@example.org>,<bob@example.org>\r\nCc: \r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\nDate: %s\r\n"
      "Message-ID: <%lld.%lu.%lu@localhost>\r\nSubject: %s\r\nX-Mailer: Brisvel\r\n\r\n",
      job.from.c_str(), date, static_cast<long long>(now), static_cast<unsigned long>(::getpid()),
      ++counter, job.subject.c_str());
  Keep(out);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void CompositionTime() {
  zel::CMailJob job(kTo, kFrom, kSubject, zb::PlainBody(1024));
  char peer[1024];
  Compose(job);  // the first mail reads the host name and the zone
  ComposeInC(job, peer, sizeof peer);
  constexpr int kInner = 2000;
  const int reps = zb::IsShort() ? 5 : 15;
  const double ours = zb::MedianSeconds(reps, [&] {
                        for (int i = 0; i < kInner; ++i) Keep(reinterpret_cast<void*>(Compose(job)));
                      }) / kInner;
  const double c = zb::MedianSeconds(reps, [&] {
                     for (int i = 0; i < kInner; ++i)
                       Keep(reinterpret_cast<void*>(ComposeInC(job, peer, sizeof peer)));
                   }) / kInner;
  char line[400];
  std::snprintf(line, sizeof line,
                "compose 1KB, median of %d runs of %d: %.2f us a mail; snprintf+strftime header in C "
                "%.2f us; ratio %.2f (target < 2 us)",
                reps, kInner, ours * 1e6, c * 1e6, ours / c);
  zb::Report(line, ours < 2e-6);
}

// The child roles: `count` mails (of 1 KB, or of the size given third),
// then exit. The sink is the parent's, so strace follows only this process.
int DeliverInRole(const std::vector<std::string>& args, bool engine) {
  if (args.size() != 2 && args.size() != 3) return 2;
  const int count = std::atoi(args[0].c_str());
  const unsigned port = static_cast<unsigned>(std::atoi(args[1].c_str()));
  const std::size_t bytes = args.size() == 3 ? static_cast<std::size_t>(std::atol(args[2].c_str())) : 1024;
  const zel::CMailJob job("ann@example.org", kFrom, kSubject, zb::PlainBody(bytes));
  // Each mail its own job or text, made before the first, as in bench_engine.
  std::vector<zel::CMailJob> jobs(static_cast<std::size_t>(engine ? count : 0), job);
  const std::vector<std::string> texts(static_cast<std::size_t>(engine ? 0 : count), zb::WireText(job));
  const std::string server = kServer;
  for (auto& j : jobs)
    if (!zel::DeliverJobViaSmtp(server, port, j).sent) return 3;
  for (const auto& t : texts)
    if (MinimalSmtpSend(kServer, port, kFrom, "ann@example.org", t.data(), t.size()) != 1) return 3;
  return 0;
}

// strace's -c table: the calls of its "total" line, or -1. Its columns:
// % time, seconds, usecs/call, calls, [errors,] syscall.
long TotalCalls(const std::string& path) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() >= 5 && w.back() == "total") return std::atol(w[3].c_str());
  }
  return -1;
}

// System calls of one child run in `role` with `count` mails, or -1.
long CountedRun(const std::string& strace, const std::string& role, int count, unsigned port,
                const std::string& table) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  zel::test::ChildProcess run = zel::test::ChildProcess::Program(
      strace, {"-f", "-c", "-o", table, self, "--zelmail-child-role=" + role, std::to_string(count),
               std::to_string(port)});
  if (run.Wait(120000) != 0) return -1;
  return TotalCalls(table);
}

// Calls a mail over 100, as the difference of runs with 110 and 10.
double CallsPerMail(const std::string& strace, const std::string& role, unsigned port, const std::string& dir) {
  const long few = CountedRun(strace, role, 10, port, dir + "/few");
  const long many = CountedRun(strace, role, 110, port, dir + "/many");
  if (few < 0 || many < 0) return -1;
  return static_cast<double>(many - few) / 100;
}

void SystemCalls() {
  std::string strace;
  for (const char* candidate : {"/usr/bin/strace", "/bin/strace"})
    if (::access(candidate, X_OK) == 0) strace = candidate;
  if (strace.empty()) {
    std::printf("skip system calls a mail: strace is not installed\n");
    return;
  }
  char dir[] = "/tmp/zelmail-bench-compose.XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    std::fprintf(stderr, "bench_compose: no temporary directory\n");
    std::exit(2);
  }
  zb::SmtpSink sink;
  const double engine = CallsPerMail(strace, "syscalls_engine", sink.Port(), dir);
  const double client = CallsPerMail(strace, "syscalls_client", sink.Port(), dir);
  const double compose = CallsPerMail(strace, "syscalls_compose", sink.Port(), dir);
  std::remove((std::string(dir) + "/few").c_str());
  std::remove((std::string(dir) + "/many").c_str());
  ::rmdir(dir);
  if (engine < 0 || client < 0 || compose < 0) {
    std::fprintf(stderr, "bench_compose: a counted run failed\n");
    std::exit(2);
  }
  char line[400];
  std::snprintf(line, sizeof line,
                "system calls a mail, 1KB over 100 mails (strace -c): engine %.2f, minimal C client %.2f; "
                "ratio %.2f; composing alone %.2f (target ratio <= 1.00, composing 0)",
                engine, client, client > 0 ? engine / client : 0.0, compose);
  zb::Report(line, engine <= client && compose == 0);
}

}  // namespace

ZEL_CHILD_ROLE(syscalls_engine) { return DeliverInRole(args, true); }
ZEL_CHILD_ROLE(syscalls_client) { return DeliverInRole(args, false); }
ZEL_CHILD_ROLE(syscalls_compose) {
  if (args.empty()) return 2;
  zel::CMailJob job(kTo, kFrom, kSubject, zb::PlainBody(1024));
  for (int i = std::atoi(args[0].c_str()); i > 0; --i) Keep(reinterpret_cast<void*>(Compose(job)));
  return 0;
}

int main(int argc, char** argv) {
  if (int code = 0; zel::test::RunChildRoleIfAsked(argc, argv, &code)) return code;
  zb::ParseArgs(argc, argv);
  CompositionTime();
  SystemCalls();
  return 0;
}
