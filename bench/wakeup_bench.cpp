// SPDX-License-Identifier: MIT
// What a host sees of the worker's wake-ups: host processes (this program
// in its host role, loading the library by path) with `worker_wakeup =
// prompt` or `poll` in a settings file of their own, against Postfix's
// smtp-source on the same smtp-sink.
//  - Rate: 1000 mails of 1 KB queued as fast as the host can, from the
//    first call to the sink counting the last, against `smtp-source -s 1
//    -m 1000`; with poll fewer mails, since it takes 0.3 s for every 10.
//  - Latency: one mail, from the call to the sink counting it, the worker
//    idle before each.
//    The engine alone, in this process, shows what the exports and the
//    worker add to each mail.
//  - Idle: the worker's CPU time over a window, prompt beside poll.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mailer/mail_job.h"
#include "support/bench_support.h"
#include "support/child_process.h"
#include "support/library_exports.h"


namespace zb = zel::bench;

namespace {

constexpr const char* kTo = "ann@example.org";
constexpr const char* kFrom = "host@example.org";
constexpr std::size_t kBodySize = 1024;

// The host: reads commands, answers each with one line.
//   burst N  queues N mails (fewer if a minute is not enough); answers
//            the times of the first call and of the return of the last,
//            and how many it queued
//   one      queues one mail; answers the time of the call
//   idle MS  answers the CPU ns the worker used over MS ms
//   cpu      answers the CPU ns the worker has used so far
// With port 0 it never configures SMTP: the worker drops every mail.
int Host(unsigned port, const std::string& settings) {
  ::setenv("ZELMAIL_CONFIG", settings.c_str(), 1);
  zel::test::LibraryExports mail;
  const std::vector<pid_t> before = zb::ThreadIds();
  if (mail.Init(0) != 1 || (port != 0 && mail.InitSMTP("127.0.0.1", port) != 1)) return 3;
  std::vector<pid_t> worker;
  for (pid_t t : zb::ThreadIds())
    if (std::find(before.begin(), before.end(), t) == before.end()) worker.push_back(t);
  const auto cpu = [&] {
    int64_t ns = 0;
    for (pid_t t : worker) ns += zb::ThreadCpuNs(t);
    return ns;
  };
  const std::string body = zb::PlainBody(kBodySize);
  zel::test::TellParent("ready");
  for (int i = 0; i < 1000; ++i) {
    const std::string line = zel::test::HearFromParent();
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const int n = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
    if (word == "burst" || word == "one") {
      // At most a minute of calls: a worker that only polls takes 0.3 s
      // for every ten mails.
      const int64_t start = zb::NowNs(), last = start + 60 * int64_t{1000000000};
      int sent = 0;
      while (sent < (word == "one" ? 1 : n) && zb::NowNs() < last) {
        mail.SendPlainMailQueued(kTo, kFrom, "Wake-up test", body.c_str());
        ++sent;
      }
      zel::test::TellParent(std::to_string(start) + " " + std::to_string(zb::NowNs()) + " " +
                            std::to_string(sent));
    } else if (word == "cpu") {
      zel::test::TellParent(std::to_string(cpu()));
    } else if (word == "idle") {
      const int64_t start = cpu();
      std::this_thread::sleep_for(std::chrono::milliseconds(n));
      zel::test::TellParent(std::to_string(cpu() - start));
    } else {
      break;
    }
  }
  mail.Done();
  return 0;
}

// A host process with its own settings file.
class HostProcess {
 public:
  // With `smtp` false the host's worker drops every mail (mode None).
  HostProcess(zb::SmtpSink& sink, const std::string& wakeup, bool smtp = true)
      : settings_(Settings(wakeup)),
        child_("wakeup_host", {std::to_string(smtp ? sink.Port() : 0), settings_}) {
    if (child_.ReadLine(30000) != "ready") {
      std::fprintf(stderr, "wakeup bench: the %s host did not start\n", wakeup.c_str());
      std::exit(2);
    }
  }
  ~HostProcess() {
    child_.WriteLine("done");
    child_.Wait(30000);
    ::unlink(settings_.c_str());
  }
  // The numbers of the answer; exits when there is none.
  std::vector<int64_t> Ask(const std::string& command) {
    child_.WriteLine(command);
    const std::string answer = child_.ReadLine(120000);
    if (answer.empty()) {
      std::fprintf(stderr, "wakeup bench: no answer to \"%s\"\n", command.c_str());
      std::exit(2);
    }
    std::vector<int64_t> numbers;
    for (std::size_t at = 0; at != std::string::npos; at = answer.find(' ', at + 1))
      numbers.push_back(std::atoll(answer.c_str() + at));
    return numbers;
  }

 private:
  static std::string Settings(const std::string& wakeup) {
    char path[] = "/tmp/zelmail-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
      std::fprintf(stderr, "wakeup bench: no temporary file\n");
      std::exit(2);
    }
    ::close(fd);
    std::ofstream(path) << "worker_wakeup = " << wakeup << "\n";
    return path;
  }
  std::string settings_;
  zel::test::ChildProcess child_;
};

// Seconds from the host's first call until the sink has all `count` (from
// as many as the host queued in its minute, scaled to `count`).
double HostBurst(zb::SmtpSink& sink, HostProcess& host, int count) {
  const int64_t base = sink.Messages();
  const std::vector<int64_t> answer = host.Ask("burst " + std::to_string(count));
  const int sent = static_cast<int>(answer.at(2));
  if (sent == 0 || sink.WaitForMessages(base + sent, 60000) < base + sent) {
    std::fprintf(stderr, "wakeup bench: the sink did not get every mail\n");
    std::exit(2);
  }
  return static_cast<double>(sink.TimeOfMessage(base + sent) - answer[0]) * 1e-9 * count / sent;
}

double SmtpSource(zb::SmtpSink& sink, int count) {
  const int64_t base = sink.Messages();
  const int64_t start = zb::RunSmtpSource(sink, count, kBodySize, kFrom, kTo);
  if (sink.WaitForMessages(base + count, 10000) < base + count) {
    std::fprintf(stderr, "wakeup bench: the sink did not get every mail of smtp-source\n");
    std::exit(2);
  }
  return static_cast<double>(sink.TimeOfMessage(base + count) - start) * 1e-9;
}

// Seconds for the engine alone to deliver `count` mails back to back, the
// jobs made before the clock starts.
double Engine(zb::SmtpSink& sink, int count) {
  const zel::CMailJob job(kTo, kFrom, "Wake-up test", zb::PlainBody(kBodySize));
  const zb::BackToBack run = zb::DeliverBackToBack(sink, job, count, 10000);
  if (run.delivered < count) {
    std::fprintf(stderr, "wakeup bench: the sink did not get every mail of the engine\n");
    std::exit(2);
  }
  return static_cast<double>(sink.TimeOfMessage(run.base + count) - run.start) * 1e-9;
}

// Median milliseconds from the call to the sink counting the mail, over
// `samples` mails, each queued `pauseMs` after the one before arrived.
double Latency(zb::SmtpSink& sink, HostProcess& host, int samples, int pauseMs) {
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    // Varied pauses put the call at different points of an idle poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs + (i * 37) % pauseMs));
    const int64_t base = sink.Messages();
    const int64_t start = host.Ask("one").at(0);
    if (sink.WaitForMessages(base + 1, 10000) < base + 1) {
      std::fprintf(stderr, "wakeup bench: a single mail did not arrive\n");
      std::exit(2);
    }
    ms.push_back(static_cast<double>(sink.TimeOfMessage(base + 1) - start) * 1e-6);
  }
  return zb::Quantile(ms, 0.5);
}

}  // namespace

ZEL_CHILD_ROLE(wakeup_host) {
  if (args.size() != 2) return 2;
  return Host(static_cast<unsigned>(std::atoi(args[0].c_str())), args[1]);
}

int main(int argc, char** argv) {
  if (int code = 0; zel::test::RunChildRoleIfAsked(argc, argv, &code)) return code;
  zb::ParseArgs(argc, argv);
  zb::SmtpSink sink;
  HostProcess prompt(sink, "prompt"), poll(sink, "poll");
  char line[512];

  // Rounds of three, in turning order: the host, smtp-source, and the
  // engine alone (the worker's delivery called back to back in this
  // process) for comparison. Turning, not reversing as zb::Alternate does,
  // puts each of the three in each place of a round in turn.
  const int count = zb::IsShort() ? 300 : 1000;
  const int rounds = zb::IsShort() ? 1 : 5;
  std::vector<double> hostTimes, sourceTimes, engineTimes, ratios;
  for (int round = 0; round < rounds; ++round) {
    double t[3];
    for (int k = 0; k < 3; ++k) {
      const int which = (round + k) % 3;
      t[which] = which == 0   ? HostBurst(sink, prompt, count)
                 : which == 1 ? SmtpSource(sink, count)
                              : Engine(sink, count);
    }
    hostTimes.push_back(t[0]);
    sourceTimes.push_back(t[1]);
    engineTimes.push_back(t[2]);
    ratios.push_back(t[1] / t[0]);
  }
  const double ratio = zb::Quantile(ratios, 0.5);
  std::snprintf(line, sizeof line,
                "host rate, prompt, %d mails of 1KB x %d rounds: %.0f mails/s, smtp-source -s 1 "
                "%.0f mails/s; ratio %.3f (rounds %.3f to %.3f) (target >= 0.8); the engine alone "
                "%.0f mails/s",
                count, rounds, count / zb::Quantile(hostTimes, 0.5),
                count / zb::Quantile(sourceTimes, 0.5), ratio, zb::Quantile(ratios, 0.0),
                zb::Quantile(ratios, 1.0), count / zb::Quantile(engineTimes, 0.5));
  zb::Report(line, ratio >= 0.8);

  // The path of a mail without its delivery: a host whose worker drops
  // every mail. The host's calls, held at the threshold, keep pace with
  // the worker; the worker's CPU time a mail is what it spends besides a
  // delivery.
  {
    HostProcess none(sink, "prompt", false);
    const int n = zb::IsShort() ? 20000 : 100000;
    const int64_t cpu0 = none.Ask("cpu").at(0);
    const std::vector<int64_t> burst = none.Ask("burst " + std::to_string(n));
    const double sent = static_cast<double>(burst.at(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the last ones dropped
    const double workerUs = static_cast<double>(none.Ask("cpu").at(0) - cpu0) / sent * 1e-3;
    std::snprintf(line, sizeof line,
                  "a mail's path without delivery, prompt, %.0f mails: host %.2f us a mail; worker "
                  "CPU %.2f us a mail (target: about 1 us)",
                  sent, static_cast<double>(burst[1] - burst[0]) / sent * 1e-3, workerUs);
    zb::Report(line, workerUs <= 1.5);
  }

  const int pollCount = zb::IsShort() ? 50 : 200;
  const double pollSeconds = HostBurst(sink, poll, pollCount);
  const double pollRatio = (pollCount / pollSeconds) / (count / zb::Quantile(sourceTimes, 0.5));
  std::snprintf(line, sizeof line,
                "host rate, poll, %d mails of 1KB: %.1f mails/s; against smtp-source %.3f (the "
                "default; no target)",
                pollCount, pollCount / pollSeconds, pollRatio);
  zb::Report(line, true);

  const double promptMs = Latency(sink, prompt, zb::IsShort() ? 7 : 21, 20);
  const double pollMs = Latency(sink, poll, zb::IsShort() ? 3 : 7, 100);
  std::snprintf(line, sizeof line,
                "one mail, call to stored: prompt median %.2f ms, poll median %.1f ms (target: "
                "prompt < 2 ms)",
                promptMs, pollMs);
  zb::Report(line, promptMs < 2.0);

  // Both idle at once, over the same window.
  const int windowMs = zb::IsShort() ? 2000 : 10000;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // both asleep
  int64_t promptNs = 0, pollNs = 0;
  std::thread other([&] { pollNs = poll.Ask("idle " + std::to_string(windowMs)).at(0); });
  promptNs = prompt.Ask("idle " + std::to_string(windowMs)).at(0);
  other.join();
  std::snprintf(line, sizeof line,
                "idle worker over %.0f s: prompt %.3f ms CPU, poll %.3f ms CPU; ratio %.2f "
                "(target: prompt <= poll)",
                windowMs / 1e3, promptNs / 1e6, pollNs / 1e6,
                pollNs > 0 ? static_cast<double>(promptNs) / static_cast<double>(pollNs) : 0.0);
  zb::Report(line, promptNs <= pollNs);
  return 0;
}
