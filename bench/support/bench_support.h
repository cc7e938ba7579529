// SPDX-License-Identifier: MIT
// What the benchmarks share: timing with medians, CPU and memory readings,
// a Postfix smtp-sink on a free loopback port, the worker's delivery timed
// against it, and test bodies. Hosts bind the library with
// tests/support/library_exports.h.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mailer/mail_job.h"
#include "smtp/smtp_security.h"
#include "support/mail_text.h"

namespace zel::bench {

// Set by ParseArgs from "--short": the CI run, smaller counts and windows.
bool IsShort();
void ParseArgs(int argc, char** argv);

int64_t NowNs();  // CLOCK_MONOTONIC, comparable across processes

// Sorts `samples`; the value at fraction `q` (0.5 median, 0.99).
double Quantile(std::vector<double>& samples, double q);
// Median seconds per call of `fn` over `reps` timed runs.
double MedianSeconds(int reps, const std::function<void()>& fn);

// CPU time (ns) the kernel accounts to thread `tid` of this process.
int64_t ThreadCpuNs(pid_t tid);
// Thread ids of this process.
std::vector<pid_t> ThreadIds();
pid_t CurrentTid();
// VmHWM of this process, in bytes.
int64_t PeakResidentBytes();

// Rounds of one run of each side, each run giving seconds; the order of
// the sides reverses every round (the first goes last), as the machine's
// load drifts between runs. Each round makes one ratio per side (its time
// / the first side's), and the median round counts.
struct AlternatedSide {
  std::vector<double> seconds;          // its run of each round, in round order
  double median = 0;                    // median seconds of its runs
  double ratio = 0, low = 0, high = 0;  // median, lowest and highest round
  // The median of `count` / seconds, for runs of `count` mails; over an
  // even number of rounds it comes from another round than count / median.
  double MedianRate(int count) const;
};
std::vector<AlternatedSide> Alternate(int rounds,
                                      const std::vector<std::function<double()>>& sides);

// The same for two sides, `ours` and `peer`: the ratio is peer time / our time.
struct Alternated {
  double ours = 0, peer = 0;           // median seconds of each side's runs
  double ratio = 0, low = 0, high = 0;  // median, lowest and highest round
};
Alternated Alternate(int rounds, const std::function<double()>& ours,
                     const std::function<double()>& peer);

// "name: figure ... ratio R (target ...) ok|MISS": one line per figure.
void Report(const std::string& line, bool metTarget);

// Postfix's smtp-sink on 127.0.0.1, on a free port, with its message
// counter read from its output by a thread of its own (a sink whose output
// is not read stops serving once the pipe is full). Unlike the tests' sink
// (tests/support/smtp_servers.h) it keeps no mail, so storing thousands of
// them stays out of the figures. Stopped with the object.
class SmtpSink {
 public:
  SmtpSink();
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  unsigned Port() const { return port_; }
  // Mails accepted so far ("." received), as far as the output has told.
  int64_t Messages() const { return messages_.load(); }
  // Waits until Messages() >= count or `timeoutMs` passed; the count.
  int64_t WaitForMessages(int64_t count, int timeoutMs);
  // NowNs() when the output first told of `count` mails; 0 if it has not.
  int64_t TimeOfMessage(int64_t count);

 private:
  void Read();
  pid_t keeper_ = -1;  // the child that starts and stops the sink
  int lifeline_ = -1;  // closing it stops the sink, also when we die
  int out_ = -1;
  unsigned port_ = 0;
  std::atomic<int64_t> messages_{0};
  std::mutex mutex_;
  std::condition_variable counted_;
  std::vector<int64_t> arrivals_;  // [n]: when the count first reached n + 1
  std::thread reader_;
};

// The worker's own delivery path, as it runs while jobs wait: `count`
// copies of `job`, made before the clock starts as the worker finds them
// queued, handed to DeliverJobViaSmtp back to back (one connection each)
// for `sink`; then up to `waitMs` for the sink to count them.
struct BackToBack {
  int64_t base = 0;            // the sink's count before the run
  int64_t start = 0, end = 0;  // NowNs() before the first call and after the last
  int64_t delivered = 0;       // of the run's mails, those the sink counted
  double Seconds() const { return static_cast<double>(end - start) * 1e-9; }
};
BackToBack DeliverBackToBack(SmtpSink& sink, const zel::CMailJob& job, int count, int waitMs);

// Seconds for zel::DeliverJobViaSmtp of every job in turn to
// 127.0.0.1:`port` with `options`; where options.reuse is enabled, over the
// connection it keeps, whose QUIT is timed with them. Exits the benchmark
// when a mail does not go. With `behind`, each delivery is told of the job
// after it, as the worker does, so that its envelope goes behind the dot.
double TimedDeliveries(unsigned port, std::vector<zel::CMailJob>& jobs, const zel::SmtpOptions& options,
                       bool behind = false);

// Runs Postfix's smtp-source against `sink`: `count` mails of `size`
// bytes from `from` to `to`, one connection each, and waits for it to exit.
// Exits the benchmark when it cannot be run. NowNs() just before it started.
int64_t RunSmtpSource(const SmtpSink& sink, int count, std::size_t size, const char* from,
                      const char* to);

// A body of about `size` bytes: lines of 10 to 120 characters, every
// seventh one starting with ".", endings cycling CRLF, LF, CR; a final
// line break.
std::string MixedBody(std::size_t size);
// PlainBody: support/mail_text.h.

}  // namespace zel::bench
