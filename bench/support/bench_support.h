// What the benchmarks share: timing with medians, CPU and memory readings,
// a Postfix smtp-sink on a free loopback port, and test bodies. Hosts bind
// the library with tests/support/library_exports.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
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

// "name: figure ... ratio R (target ...) ok|MISS": one line per figure.
void Report(const std::string& line, bool metTarget);

// Postfix's smtp-sink on 127.0.0.1, on a free port, with its message
// counter read from its output. Stopped with the object.
class SmtpSink {
 public:
  SmtpSink();
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  unsigned Port() const { return port_; }
  // Mails accepted so far ("." received), as far as the output has told.
  int64_t Messages();
  // Waits until Messages() >= count or `timeoutMs` passed; the count.
  int64_t WaitForMessages(int64_t count, int timeoutMs);

 private:
  void Drain(int timeoutMs);
  pid_t pid_ = -1;
  int out_ = -1;
  unsigned port_ = 0;
  int64_t messages_ = 0;
  std::string pending_;
};

// A body of about `size` bytes: lines of 10 to 120 characters, every
// seventh one starting with ".", endings cycling CRLF, LF, CR; a final
// line break.
std::string MixedBody(std::size_t size);
// A body of plain 78-character lines ending in CRLF, like smtp-source's.
std::string PlainBody(std::size_t size);

}  // namespace zel::bench
