// SPDX-License-Identifier: MIT
// Benchmark 12: where the round trip shows. Between the clients and a
// private Postfix (tests/relay/postfix-relay, passing what it takes on to
// an smtp-sink; the sink itself where Postfix cannot be started), a
// relay on loopback holds every chunk 10 ms each way: a 20 ms round trip,
// as a branch office sees its company's relay or Microsoft 365. Bursts of
// 1 KB mails go over it: the library with one connection per mail (HELO,
// as without settings) and with smtp_reuse (with smtp_ehlo, so that the
// envelope goes in one write where PIPELINING is offered), and with the
// next mail's envelope behind the dot, as the worker sends a queue, and with
// CHUNKING (Postfix offers it): windows of queued mails, each as MAIL, RCPT
// and BDAT, in flight together; libcurl reusing one easy handle; Python's
// smtplib over one SMTP object. Each figure is the time a mail over the
// round trip, and each side's rate over libcurl's. The sides before
// CHUNKING have it turned off (smtp_chunking = no), so that each measures
// its own path.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mailer/mail_job.h"
#include "mailer/transport.h"
#include "smtp/smtp_connections.h"
#include "smtp/smtp_delivery.h"
#include "smtp/smtp_security.h"
#include "support/bench_support.h"
#include "support/child_process.h"
#include "support/curl_peer.h"
#include "support/delay_relay.h"

namespace zb = zel::bench;

namespace {

constexpr const char* kTo = "ann@example.org";
constexpr const char* kFrom = "host@example.org";
constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kOneWay = std::chrono::milliseconds(10);
constexpr double kRoundTrip = 0.020;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "bench_round_trip: %s\n", why.c_str());
  std::exit(2);
}

// A private Postfix passing its mail on to `upstream`; not started (and
// Why() says so) where it cannot be.
class PrivatePostfix {
 public:
  explicit PrivatePostfix(unsigned upstream) {
    if (::geteuid() != 0) {
      why_ = "it needs root";
      return;
    }
    zel::test::ChildProcess start =
        zel::test::ChildProcess::Program(kScript, {"start", std::to_string(upstream)});
    const std::string line = start.ReadLine(60000);
    if (start.Wait(60000) != 0) {
      why_ = "postfix-relay did not start it";
      return;
    }
    std::istringstream words(line);
    words >> dir_ >> port_;
    if (dir_.empty() || port_ == 0) why_ = "postfix-relay said " + line;
  }
  ~PrivatePostfix() {
    if (!dir_.empty()) zel::test::ChildProcess::Program(kScript, {"stop", dir_}).Wait(60000);
  }
  PrivatePostfix(const PrivatePostfix&) = delete;
  PrivatePostfix& operator=(const PrivatePostfix&) = delete;

  bool Started() const { return why_.empty(); }
  const std::string& Why() const { return why_; }
  unsigned Port() const { return port_; }

 private:
  static constexpr const char* kScript = ZELMAIL_SOURCE_DIR "/tests/relay/postfix-relay";
  std::string dir_, why_;
  unsigned port_ = 0;
};

// Seconds for `count` mails of `body` from the library; with `reuse`, over
// smtp_reuse's kept connection (its QUIT timed with them) after EHLO; with
// `behind`, each mail's envelope behind the dot of the one before.
double LibraryRun(unsigned port, const std::string& body, int count, bool reuse, bool behind = false) {
  std::vector<zel::CMailJob> jobs;
  for (int i = 0; i < count; ++i) jobs.emplace_back(kTo, kFrom, "Round trip", body);
  zel::SmtpOptions options;
  options.security.ehlo = reuse;
  options.reuse.enabled = reuse;
  options.chunking.enabled = false;
  return zb::TimedDeliveries(port, jobs, options, behind);
}

// The same with smtp_reuse and CHUNKING, the queue handed over as the
// worker hands it: the transport takes as many mails as its window holds.
double ChunkingRun(unsigned port, const std::string& body, int count) {
  std::vector<zel::CMailJob> jobs;
  for (int i = 0; i < count; ++i) jobs.emplace_back(kTo, kFrom, "Round trip", body);
  zel::SmtpOptions options;
  options.security.ehlo = true;
  options.reuse.enabled = true;
  zel::CSmtpConnections connections(options.reuse);
  std::vector<zel::DeliveryOutcome> outcomes;
  const int64_t start = zb::NowNs();
  for (std::size_t at = 0; at < jobs.size(); at = outcomes.size()) {
    std::vector<zel::CMailJob*> queued;
    for (std::size_t i = at; i < jobs.size() && queued.size() < zel::CTransport::kMostJobsAtOnce; ++i)
      queued.push_back(&jobs[i]);
    zel::DeliverJobsViaSmtp("127.0.0.1", port, queued, {}, options, &connections, outcomes);
    for (std::size_t i = at; i < outcomes.size(); ++i)
      if (!outcomes[i].sent) Fail("a library mail did not go by CHUNKING");
  }
  connections.CloseAll();
  return static_cast<double>(zb::NowNs() - start) * 1e-9;
}

// libcurl keeping its connection: one easy handle for every mail.
double CurlRun(unsigned port, const std::string& body, int count) {
  return zb::CurlMailRun(port, kFrom, kTo, "Round trip", body, count, {}, true);
}

// smtplib keeping its connection: one SMTP object; it times its own loop,
// so the interpreter's start stays out.
double PythonRun(unsigned port, int count) {
  static const char* kScript = R"(
import smtplib, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
line = b"x" * 76 + b"\r\n"
mail = b"From: host@example.org\r\nTo: <ann@example.org>\r\nSubject: Round trip\r\n\r\n" + line * (1024 // len(line))
start = time.monotonic()
with smtplib.SMTP("127.0.0.1", port, local_hostname="bench.example.org", timeout=120) as s:
    for i in range(count):
        s.sendmail("host@example.org", ["ann@example.org"], mail)
print(time.monotonic() - start)
)";
  zel::test::ChildProcess python =
      zel::test::ChildProcess::Program(kPython, {"-c", kScript, std::to_string(port), std::to_string(count)});
  const std::string seconds = python.ReadLine(600000);
  if (python.Wait(30000) != 0 || seconds.empty()) Fail("smtplib did not send its mails");
  return std::atof(seconds.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  zb::ParseArgs(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    zb::SmtpSink sink;
    PrivatePostfix postfix(sink.Port());
    const unsigned server = postfix.Started() ? postfix.Port() : sink.Port();
    zb::DelayRelay link(server, kOneWay);
    const int count = zb::IsShort() ? 20 : 100;
    const int single = count / 5;  // one connection per mail: a fifth, compared as rates
    const int rounds = zb::IsShort() ? 1 : 3;
    const std::string body = zb::PlainBody(1024);
    // One mail each first: the first connection pays one-time costs.
    LibraryRun(link.Port(), body, 1, true);
    CurlRun(link.Port(), body, 1);
    const int64_t before = sink.Messages();
    const std::vector<zb::AlternatedSide> r =
        zb::Alternate(rounds, {[&] { return LibraryRun(link.Port(), body, count, true); },
                               [&] { return LibraryRun(link.Port(), body, single, false); },
                               [&] { return CurlRun(link.Port(), body, count); },
                               [&] { return PythonRun(link.Port(), count); },
                               [&] { return LibraryRun(link.Port(), body, count, true, true); },
                               [&] { return ChunkingRun(link.Port(), body, count); }});
    const int64_t expected = before + rounds * (5 * count + single);
    const bool allThere = sink.WaitForMessages(expected, 60000) >= expected;
    const zb::AlternatedSide &reuse = r[0], &each = r[1], &curl = r[2], &python = r[3], &behind = r[4],
                             &chunking = r[5];
    const auto trips = [](const zb::AlternatedSide& side, int mails) {
      return side.MedianRate(mails) > 0 ? 1.0 / side.MedianRate(mails) / kRoundTrip : 0;
    };
    const double curlRate = curl.MedianRate(count);
    const auto toCurl = [&](const zb::AlternatedSide& side, int mails) {
      return curlRate > 0 ? side.MedianRate(mails) / curlRate : 0;
    };
    const std::string where = postfix.Started() ? "Postfix" : "smtp-sink (no Postfix: " + postfix.Why() + ")";
    char line[1200];
    std::snprintf(line, sizeof line,
                  "round trip 20 ms, bursts of %d x 1KB to %s, %d rounds: round trips a mail: CHUNKING %.2f, "
                  "behind the dot %.2f, smtp_reuse %.2f, one connection per mail %.2f, libcurl one handle %.2f, "
                  "smtplib one SMTP %.2f; rate to libcurl: CHUNKING %.2f, behind the dot %.2f, smtp_reuse %.2f, "
                  "one connection per mail %.2f, smtplib %.2f (target: <= 1.2 round trips behind the dot, "
                  "<= 0.3 and >= 4.0 to libcurl with CHUNKING)%s",
                  count, where.c_str(), rounds, trips(chunking, count), trips(behind, count), trips(reuse, count),
                  trips(each, single), trips(curl, count), trips(python, count), toCurl(chunking, count),
                  toCurl(behind, count), toCurl(reuse, count), toCurl(each, single), toCurl(python, count),
                  allThere ? "" : "; the sink did not get every mail");
    zb::Report(line, allThere && trips(behind, count) <= 1.2 && trips(chunking, count) <= 0.3 &&
                         toCurl(chunking, count) >= 4.0);
  }
  curl_global_cleanup();
  return 0;
}
