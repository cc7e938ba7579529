// SPDX-License-Identifier: MIT
// Benchmark 2: composing a mail from a job and streaming the text after
// DATA (header, then the body with its line endings made CRLF and its
// lines starting with "." stuffed) for bodies of 1 KB, 1 MB and 64 MB,
// against memcpy of the same size measured in the same run. The chunks go
// to a sink that only looks at them, so the figure is the composer's and
// escaper's own work; on the wire each chunk is one send. Small bodies are
// timed in loops of many, so the clock's own cost stays out of the figures.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "mailer/mail_job.h"
#include "smtp/body_escaper.h"
#include "smtp/outgoing_message.h"
#include "support/bench_support.h"

namespace zb = zel::bench;

namespace {

inline void Keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

struct Figures {
  double escape = 0, copy = 0;  // median seconds for one body
  double escapeOnly = 0;        // the body's escaping without composing
};

bool LookAt(std::string_view chunk) {
  Keep(chunk.data());
  return true;
}

// What the SMTP delivery does with a job before and while it sends.
std::size_t ComposeAndStream(zel::CMailJob& job) {
  zel::COutgoingMessage message;
  zb::FillAsDelivery(message, job);
  message.Compose();
  std::size_t out = 0;
  zel::StreamDataText(message, [&out](std::string_view chunk) {
    out += chunk.size();
    Keep(chunk.data());
    return true;
  });
  zb::GiveBack(message, job);
  return out;
}

Figures Measure(std::size_t size, int reps, int inner) {
  zel::CMailJob job("Ann <ann@example.org>;bob@example.org", "host@example.org", "Body test",
                    zb::MixedBody(size));
  const std::size_t bodySize = job.body.size();
  auto copy = std::make_unique<char[]>(bodySize);
  std::memset(copy.get(), 0, bodySize);
  ComposeAndStream(job);  // warm both once
  std::memcpy(copy.get(), job.body.data(), bodySize);

  Figures f;
  f.escape = zb::MedianSeconds(reps, [&] {
               for (int i = 0; i < inner; ++i) Keep(reinterpret_cast<void*>(ComposeAndStream(job)));
             }) / inner;
  f.escapeOnly = zb::MedianSeconds(reps, [&] {
                   for (int i = 0; i < inner; ++i) zel::EscapeBody(job.body, LookAt);
                 }) / inner;
  f.copy = zb::MedianSeconds(reps, [&] {
             for (int i = 0; i < inner; ++i) {
               std::memcpy(copy.get(), job.body.data(), bodySize);
               Keep(copy.get());
             }
           }) / inner;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  zb::ParseArgs(argc, argv);
  const bool quick = zb::IsShort();
  struct Size {
    const char* label;
    std::size_t bytes;
    int reps, inner;
  };
  // Only the 64 MB runs take long enough to be cut for the short run.
  const Size sizes[] = {{"1KB", 1024, 15, 2000},
                        {"1MB", 1u << 20, 15, 20},
                        {"64MB", 64u << 20, quick ? 3 : 9, 1}};
  Figures f[3];
  for (int i = 0; i < 3; ++i) {
    f[i] = Measure(sizes[i].bytes, sizes[i].reps, sizes[i].inner);
    const double mbps = sizes[i].bytes / f[i].escape / 1e6, copyMbps = sizes[i].bytes / f[i].copy / 1e6;
    char line[512];
    std::snprintf(line, sizeof line,
                  "body %s: compose+escape %.0f MB/s (%.1f us; escaping alone %.1f us), memcpy "
                  "%.0f MB/s; ratio %.3f (target >= 0.2)",
                  sizes[i].label, mbps, f[i].escape * 1e6, f[i].escapeOnly * 1e6, copyMbps,
                  mbps / copyMbps);
    zb::Report(line, mbps / copyMbps >= 0.2);
  }
  const double linear = f[2].escape / (64 * f[1].escape);
  const double copyLinear = f[2].copy / (64 * f[1].copy);
  char line[512];
  std::snprintf(line, sizeof line,
                "body 64MB time / (64 x 1MB time): compose+escape %.3f, memcpy %.3f (target <= 1.25)",
                linear, copyLinear);
  zb::Report(line, linear <= 1.25);
  return 0;
}
