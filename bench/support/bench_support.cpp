// SPDX-License-Identifier: MIT

#include "support/bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "smtp/smtp_connections.h"
#include "smtp/smtp_delivery.h"

// Times the mail library against Postfix's own tools and reports the figures. The benchmarks set
// the run length from the command line, start a sink in child processes, send mails to it, and
// compare sides in alternating rounds whose figures come down to medians. A reader thread turns
// the sink's output into a count and arrival times, which the timing calls read under a mutex.
// Arguments have to be parsed before counts are chosen, and the sink's count has to be read before
// a run, since it grows over the sink's whole life.
extern char** environ;

namespace zel::bench {
namespace {

bool shortRun = false;

// std::exit does not unwind the stack, so a local SmtpSink is not destroyed here; its sink ends
// because the closed lifeline tells the keeper.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(2);
}

// Port 0 in the zeroed address lets the kernel choose, and getsockname tells which. The port is
// free again after the close, so another process can take it before the sink binds it; the
// SmtpSink constructor therefore tries several ports.
unsigned FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    Fail("no free loopback port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Opens and drops a connection without sending a mail, so probing leaves the sink's message count
// alone.
bool Accepts(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool IsShort() { return shortRun; }

// Anything but --short ends the program with code 2, so a program with child roles has to look for
// those first, as smtp_bench.cpp does.
void ParseArgs(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--short") == 0) {
      shortRun = true;
    } else {
      Fail(std::string("unknown argument ") + argv[i] + " (only --short)");
    }
  }
}

int64_t NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // The cast comes before the multiplication so that it is done in 64 bits: 2 s and 5 ns give
  // 2000000005.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double Quantile(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Rounds to the nearest rank and never averages: the median of 7 samples is index 3 (0.5 x 6 +
  // 0.5 = 3.5, cut to 3), of 4 samples index 2, the upper of the middle two.
  const auto at = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

double MedianSeconds(int reps, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int i = 0; i < reps; ++i) {
    const int64_t start = NowNs();
    fn();
    times.push_back(static_cast<double>(NowNs() - start) * 1e-9);
  }
  return Quantile(times, 0.5);
}

double AlternatedSide::MedianRate(int count) const {
  // Works on a list of its own, as Quantile sorts what it gets. With runs of 1 s and 2 s and a
  // count of 100, the rates are 50 and 100 and the upper, 100, is taken, while 100 / the median
  // seconds gives 50.
  std::vector<double> rates;
  for (double s : seconds) rates.push_back(count / s);
  return Quantile(rates, 0.5);
}

std::vector<AlternatedSide> Alternate(int rounds,
                                      const std::vector<std::function<double()>>& sides) {
  const std::size_t n = sides.size();
  std::vector<AlternatedSide> r(n);
  std::vector<std::vector<double>> ratios(n);
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> t(n);
    for (std::size_t k = 0; k < n; ++k) {
      // With three sides, even rounds run 0, 1, 2 and odd ones 2, 1, 0. Times are stored by side,
      // not by turn, so the ratios below don't depend on the order.
      const std::size_t which = round % 2 == 0 ? k : n - 1 - k;
      t[which] = sides[which]();
    }
    for (std::size_t k = 0; k < n; ++k) {
      r[k].seconds.push_back(t[k]);
      // Divides by side 0 of the same round, so load that slows a whole round largely cancels out.
      // Times of 2 s and 3 s give ratios 1 and 1.5; a first time of 0 gives 0 instead of a
      // division by zero.
      ratios[k].push_back(t[0] > 0 ? t[k] / t[0] : 0);
    }
  }
  for (std::size_t k = 0; k < n; ++k) {
    // A copy, because Quantile sorts and `seconds` must stay in round order; the ratios are not
    // needed again and are sorted in place.
    std::vector<double> seconds = r[k].seconds;
    r[k].median = Quantile(seconds, 0.5);
    r[k].ratio = Quantile(ratios[k], 0.5);
    r[k].low = Quantile(ratios[k], 0.0);
    r[k].high = Quantile(ratios[k], 1.0);
  }
  return r;
}

Alternated Alternate(int rounds, const std::function<double()>& ours,
                     const std::function<double()>& peer) {
  const std::vector<AlternatedSide> r = Alternate(rounds, {ours, peer});
  Alternated a;
  a.ours = r[0].median;
  a.peer = r[1].median;
  // Side 1 over side 0, thus peer time / our time: above 1 means ours was faster.
  a.ratio = r[1].ratio;
  a.low = r[1].low;
  a.high = r[1].high;
  return a;
}

int64_t ThreadCpuNs(pid_t tid) {
  // schedstat's first field is the run time in nanoseconds; stat's ticks
  // would be too coarse for an idle thread.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  int64_t ns = 0;
  // A thread that has ended has no such file and reads as 0, like one that has not run yet.
  if (!(in >> ns)) return 0;
  return ns;
}

std::vector<pid_t> ThreadIds() {
  std::vector<pid_t> ids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* e = ::readdir(dir)) {
    // Skips "." and ".."; the other entries are named by thread id.
    if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(dir);
  return ids;
}

pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

int64_t PeakResidentBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The number after the six characters of the label is in kB: 2048 becomes 2097152 bytes.
    // Without such a line the result is -1.
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

void Report(const std::string& line, bool metTarget) {
  // Pads "ok" to the width of "MISS" so that the lines align.
  std::printf("%-4s %s\n", metTarget ? "ok" : "MISS", line.c_str());
  std::fflush(stdout);
}

namespace {

// The sink's keeper, in a child of its own: a benchmark that dies (a
// signal, a closed stdout) runs no destructor, and a sink left behind would
// serve for ever. The keeper stops the sink when the benchmark's end of
// `lifeline` closes, and ends when the sink does. Only calls that are safe
// after fork.
[[noreturn]] void KeepSink(int lifeline, pid_t sink) {
  // Four hours at the most: no benchmark runs that long.
  for (int i = 0; i < 4 * 3600 * 5; ++i) {
    pollfd p{lifeline, POLLIN, 0};
    // The 200 ms timeout makes five rounds a second, which the loop's limit counts on, and bounds
    // how late a dead sink is noticed.
    if (::poll(&p, 1, 200) != 0) break;  // closed (or readable, which it never is)
    // The keeper's own exit is how the constructor learns that the sink died.
    if (::waitpid(sink, nullptr, WNOHANG) == sink) ::_exit(1);
  }
  ::kill(sink, SIGTERM);
  ::waitpid(sink, nullptr, 0);
  ::_exit(0);
}

}  // namespace

SmtpSink::SmtpSink() {
  for (int attempt = 0; attempt < 5 && keeper_ < 0; ++attempt) {
    const unsigned port = FreeLoopbackPort();
    // The benchmark and the keeper both close their write end of `out`, leaving it to the sink
    // alone, so Read() sees the end of the pipe once the sink is gone.
    int out[2], lifeline[2];
    // Close-on-exec keeps programs started later, such as smtp-source, from holding the lifeline
    // open after the benchmark has ended.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(lifeline, O_CLOEXEC) != 0) Fail("pipe failed");
    const std::string where = "127.0.0.1:" + std::to_string(port);
    // Root must name a user to run as; anyone else runs as themselves.
    const bool root = ::geteuid() == 0;
    const pid_t keeper = ::fork();
    if (keeper < 0) Fail("fork failed");
    // The keeper must drop its copy of the lifeline's write end, or its poll would never see the
    // pipe close.
    if (keeper == 0) {
      ::close(lifeline[1]);
      ::close(out[0]);
      const pid_t sink = ::fork();
      if (sink == 0) {
        ::dup2(out[1], 1);
        if (root) {
          ::execl("/usr/sbin/smtp-sink", "smtp-sink", "-c", "-u", "nobody", where.c_str(), "100",
                  static_cast<char*>(nullptr));
        } else {
          ::execl("/usr/sbin/smtp-sink", "smtp-sink", "-c", where.c_str(), "100",
                  static_cast<char*>(nullptr));
        }
        ::_exit(127);
      }
      ::close(out[1]);
      // A failed fork must not reach KeepSink, which would pass -1 to waitpid and kill as a
      // process id.
      if (sink < 0) ::_exit(1);
      KeepSink(lifeline[0], sink);
    }
    ::close(out[1]);
    ::close(lifeline[0]);
    // Up to 5 s for it to listen; a sink that died (its keeper with it)
    // lost the port to someone else and is started again on another.
    bool up = false;
    // 250 tries, 20 ms apart, make the 5 s.
    for (int i = 0; i < 250 && !up; ++i) {
      if (::waitpid(keeper, nullptr, WNOHANG) == keeper) break;
      up = Accepts(port);
      if (!up) ::usleep(20000);
    }
    // Closing the lifeline makes a keeper that still runs stop its sink, so the wait ends; one
    // already reaped in the loop makes waitpid return at once.
    if (!up) {
      ::close(lifeline[1]);
      ::waitpid(keeper, nullptr, 0);
      ::close(out[0]);
      continue;
    }
    // Set only for a sink that came up: keeper_ staying negative is what drives the next attempt
    // and the failure below.
    keeper_ = keeper;
    lifeline_ = lifeline[1];
    out_ = out[0];
    port_ = port;
  }
  if (keeper_ < 0) Fail("smtp-sink did not start (is postfix installed? /usr/sbin/smtp-sink)");
  // Started last, since Read() uses out_.
  reader_ = std::thread([this] { Read(); });
}

// The order matters: the reader only ends when the sink's end of the pipe is closed, and out_ must
// stay open until the reader has been joined.
SmtpSink::~SmtpSink() {
  ::close(lifeline_);  // the keeper stops the sink
  ::waitpid(keeper_, nullptr, 0);
  reader_.join();  // the pipe has closed with the sink
  ::close(out_);
}

void SmtpSink::Read() {
  // Records look like "sess=3 quit=3 mesg=3\r"; the last whole one counts.
  std::string pending;
  char buf[8192];
  for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) {
    pending.append(buf, static_cast<std::size_t>(n));
    // Cuts at the last line end, as a read can stop inside a number. From "mesg=3\rsess=4 me" it
    // takes 3 and keeps "sess=4 me" for the next read.
    const std::size_t end = pending.find_last_of("\r\n");
    if (end == std::string::npos) continue;
    const std::size_t mesg = pending.rfind("mesg=", end);
    if (mesg != std::string::npos) {
      const int64_t now = NowNs();
      // The count changes under the lock so that WaitForMessages cannot miss the wake-up between
      // its check and its sleep. A jump from 3 to 6 gives mails 4, 5 and 6 the same arrival time.
      std::lock_guard<std::mutex> lock(mutex_);
      messages_ = std::atoll(pending.c_str() + mesg + 5);
      while (static_cast<int64_t>(arrivals_.size()) < messages_) arrivals_.push_back(now);
      counted_.notify_all();
    }
    pending.erase(0, end + 1);
  }
}

int64_t SmtpSink::TimeOfMessage(int64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts start at 1, so mail 1 is at index 0.
  return count >= 1 && count <= static_cast<int64_t>(arrivals_.size()) ? arrivals_[count - 1] : 0;
}

// A timeout is no error: the count reached so far is returned, and the caller has to compare it
// with what it asked for.
int64_t SmtpSink::WaitForMessages(int64_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  counted_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return messages_ >= count; });
  return messages_;
}

std::string MixedBody(std::size_t size) {
  static constexpr const char* kEndings[] = {"\r\n", "\n", "\r"};
  // Line n is a slice of this text: its offset and length vary with n.
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyz0123456789 abcdefghijklmnopqrstuvwxyz0123456789 "
      "abcdefghijklmnopqrstuvwxyz0123456789 abcdefghijklmnopqrstuvwxyz0123456789 "
      "abcdefghijklmnopqrstuvwxyz0123456789 ";
  std::string body;
  // The last line starts below `size` and runs past it by less than the spare 128 bytes, so the
  // body never reallocates. A size of 0 gives an empty body.
  body.reserve(size + 128);
  for (unsigned line = 0; body.size() < size; ++line) {
    if (line % 7 == 3) body.push_back('.');
    body.append(kLetters.substr(line % 37, 10 + (line * 37) % 111));
    body += kEndings[line % 3];
  }
  return body;
}

BackToBack DeliverBackToBack(SmtpSink& sink, const zel::CMailJob& job, int count, int waitMs) {
  std::vector<zel::CMailJob> jobs(static_cast<std::size_t>(count), job);
  const std::string server = "127.0.0.1";
  BackToBack run;
  run.base = sink.Messages();
  run.start = NowNs();
  // Results are not looked at here; a mail that failed shows as a shortfall in `delivered`.
  for (auto& j : jobs) zel::DeliverJobViaSmtp(server, sink.Port(), j);
  run.end = NowNs();
  // Waits after the clock has stopped, so the sink's reporting delay stays out of Seconds().
  run.delivered = sink.WaitForMessages(run.base + count, waitMs) - run.base;
  return run;
}

double TimedDeliveries(unsigned port, std::vector<zel::CMailJob>& jobs, const zel::SmtpOptions& options,
                       bool behind) {
  zel::CSmtpConnections connections(options.reuse);
  const int64_t start = NowNs();
  // With `behind` and three jobs, the next job passed is the second, the third, then null.
  for (std::size_t i = 0; i < jobs.size(); ++i)
    if (!zel::DeliverJobViaSmtp("127.0.0.1", port, jobs[i], {}, options,
                                options.reuse.enabled ? &connections : nullptr,
                                behind && i + 1 < jobs.size() ? &jobs[i + 1] : nullptr)
             .sent)
      Fail("a library mail did not go");
  connections.CloseAll();
  return static_cast<double>(NowNs() - start) * 1e-9;
}

int64_t RunSmtpSource(const SmtpSink& sink, int count, std::size_t size, const char* from,
                      const char* to) {
  const std::string m = std::to_string(count), l = std::to_string(size);
  const std::string where = "127.0.0.1:" + std::to_string(sink.Port());
  const char* argv[] = {"smtp-source", "-s", "1", "-m", m.c_str(), "-l", l.c_str(), "-f", from,
                        "-t", to, where.c_str(), nullptr};
  // Taken before the spawn, so a caller timing from it includes the program's start. The exit
  // status is not judged; PeerRun goes by the sink's count.
  const int64_t start = NowNs();
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/usr/sbin/smtp-source", nullptr, nullptr, const_cast<char**>(argv),
                    environ) != 0) {
    std::fprintf(stderr, "cannot run /usr/sbin/smtp-source\n");
    std::exit(2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return start;
}

}  // namespace zel::bench
