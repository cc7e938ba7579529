// What the benchmarks share: timing with medians, CPU and memory readings,
// a Postfix smtp-sink on a free loopback port, and test bodies. Hosts bind
// the library with tests/support/library_exports.h.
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

// Rounds of two runs side by side, `ours` and `peer`, each giving seconds;
// the side going first alternates, as the machine's load drifts between
// runs. Each round's two runs make one ratio (peer time / our time), and
// the median round counts.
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

// Runs Postfix's smtp-source against `sink`: `count` mails of `size`
// bytes from `from` to `to`, one connection each, and waits for it to exit.
// Exits the benchmark when it cannot be run. NowNs() just before it started.
int64_t RunSmtpSource(const SmtpSink& sink, int count, std::size_t size, const char* from,
                      const char* to);

// A body of about `size` bytes: lines of 10 to 120 characters, every
// seventh one starting with ".", endings cycling CRLF, LF, CR; a final
// line break.
std::string MixedBody(std::size_t size);
// A body of plain 78-character lines ending in CRLF, like smtp-source's.
std::string PlainBody(std::size_t size);

}  // namespace zel::bench
