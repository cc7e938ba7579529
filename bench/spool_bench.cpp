// SPDX-License-Identifier: MIT
// What `spool = all` costs: one durable write per mail before
// MAIL_SendPlainMailQueued returns, and its removal once delivered.
//  - Rate: the library object in this process (the core the shared library
//    is built from) queues N mails of 1 KB with `worker_wakeup = prompt`,
//    from the first call until MAIL_Done has returned and smtp-sink has
//    counted the last, with `spool = all` and without a spool, rounds
//    alternating the two.
//  - The write's share: the same entry written as the spool writes it
//    (aside, flushed, locked, linked, the folder flushed) and removed,
//    N times, on its own; its time per mail beside what the spool added
//    per mail. Target: the spool costs no more than the flush it makes.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "library/mailer_library.h"
#include "library/spool.h"
#include "platform/private_files.h"
#include "support/bench_support.h"

namespace zb = zel::bench;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTo = "ann@example.org";
constexpr const char* kFrom = "host@example.org";

// Seconds for `count` mails through a fresh library object that reads
// `settings`, until the sink has counted all of them.
double Run(zb::SmtpSink& sink, const std::string& settings, int count, const std::string& body) {
  ::setenv("ZELMAIL_CONFIG", settings.c_str(), 1);
  const int64_t base = sink.Messages();
  zel::CMailerLibrary library;
  if (library.StartMailer(0) != 1 || library.ConfigureSmtp("127.0.0.1", sink.Port()) != 1) std::exit(3);
  const int64_t start = zb::NowNs();
  for (int i = 0; i < count; ++i) library.QueueMail(kTo, kFrom, "Spool benchmark", body.c_str());
  library.StopMailer(true);
  if (sink.WaitForMessages(base + count, 60000) < base + count) {
    std::fprintf(stderr, "bench_spool: the sink counted %lld of %d mails\n",
                 static_cast<long long>(sink.Messages() - base), count);
    std::exit(2);
  }
  return static_cast<double>(sink.TimeOfMessage(base + count) - start) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  zb::ParseArgs(argc, argv);
  const int count = zb::IsShort() ? 100 : 400;
  const int rounds = zb::IsShort() ? 3 : 5;
  char scratch[] = "/tmp/zelmail-bench-spool.XXXXXX";
  if (::mkdtemp(scratch) == nullptr) return 2;
  const fs::path dir = scratch;
  const std::string spool = (dir / "spool").string();
  const std::string plain = (dir / "plain.conf").string(), all = (dir / "all.conf").string();
  std::ofstream(plain) << "worker_wakeup = prompt\n";
  std::ofstream(all) << "worker_wakeup = prompt\nspool_dir = " << spool << "\nspool = all\n";
  const std::string body = zb::PlainBody(1024);

  zb::SmtpSink sink;
  const zb::Alternated rate = zb::Alternate(
      rounds, [&] { return Run(sink, all, count, body); }, [&] { return Run(sink, plain, count, body); });

  // The write alone: an entry of the same size, made and removed.
  zel::KeptRecord entry;
  entry.from = kFrom;
  entry.to = {std::string("<") + kTo + ">"};
  entry.spool = zel::SpoolFields{};
  entry.spool->server = "127.0.0.1";
  entry.spool->security = "none";
  entry.header = std::string(400, 'h') + "\r\n\r\n";
  entry.body = body;
  const std::string text = zel::RecordText(entry);
  const double write = zb::MedianSeconds(rounds, [&] {
    for (int i = 0; i < count; ++i) {
      zel::platform::ClaimedFile claim;
      std::string why;
      if (!claim.Create(spool, "w-" + std::to_string(i) + ".mail", text, why) || !claim.Remove(why)) {
        std::fprintf(stderr, "bench_spool: %s\n", why.c_str());
        std::exit(2);
      }
    }
  }) / count;

  const double perMailAll = rate.ours / count, perMailPlain = rate.peer / count;
  const double added = perMailAll - perMailPlain;
  std::printf("bench_spool: %d mails of 1 KB, median of %d rounds\n", count, rounds);
  zb::Report("spool = all: " + std::to_string(static_cast<int>(count / rate.ours)) + " mails/s, without a spool " +
                 std::to_string(static_cast<int>(count / rate.peer)) + " mails/s: ratio " +
                 std::to_string(rate.ratio) + " (rounds " + std::to_string(rate.low) + " to " +
                 std::to_string(rate.high) + ")",
             true);
  char line[256];
  std::snprintf(line, sizeof line,
                "the spool adds %.1f us a mail; its durable write and removal alone take %.1f us "
                "(%.0f%% of a spooled mail's %.1f us) (target: added <= 1.25 x the write)",
                added * 1e6, write * 1e6, 100.0 * write / perMailAll, perMailAll * 1e6);
  zb::Report(line, added <= 1.25 * write);
  fs::remove_all(dir);
  return 0;
}
