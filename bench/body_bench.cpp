// Benchmark 2: composition and escaping of one mail, header and body as
// they go out after DATA, for 1 KB, 1 MB and 64 MB mixed bodies (lines of
// 10 to 120 characters, CRLF, LF and CR endings, every seventh line
// starting with "."), against memcpy of the same body. The escaped bytes
// stream to a sink in chunks of at most 64 KiB, as the session sends them;
// the sink only looks at each chunk.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "smtp/body_escaper.h"
#include "smtp/outgoing_message.h"
#include "support/bench_support.h"

namespace zb = zel::bench;

namespace {

inline void Keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

struct Figures {
  double escape = 0, copy = 0;
};

Figures Measure(std::size_t size, int reps) {
  zel::COutgoingMessage message;
  message.from = "host@example.org";
  message.subject = "Benchmark";
  message.AddRecipientList("Ann <ann@example.org>;bob@example.org", zel::RecipientKind::To);
  message.body = zb::MixedBody(size);
  const std::size_t n = message.body.size();
  std::unique_ptr<char[]> copy(new char[n]);
  std::memset(copy.get(), 0, n);  // fault the pages in before timing

  std::size_t out = 0;
  const zel::ChunkSink sink = [&out](std::string_view chunk) {
    out += chunk.size();
    Keep(chunk.data());
    return true;
  };
  Figures f;
  f.escape = zb::MedianSeconds(reps, [&] {
    message.Compose();
    zel::StreamDataText(message, sink);
  });
  f.copy = zb::MedianSeconds(reps, [&] {
    std::memcpy(copy.get(), message.body.data(), n);
    Keep(copy.get());
  });
  Keep(&out);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  zb::ParseArgs(argc, argv);
  const bool quick = zb::IsShort();
  struct Size { const char* label; std::size_t bytes; int reps; };
  const Size sizes[] = {
      {"1KB", 1u << 10, quick ? 2001 : 20001},
      {"1MB", 1u << 20, quick ? 51 : 301},
      {"64MB", 64u << 20, quick ? 5 : 15},
  };
  double oneMb = 0, sixtyFourMb = 0;
  for (const Size& s : sizes) {
    const Figures f = Measure(s.bytes, s.reps);
    const double ratio = f.copy / f.escape;
    char line[512];
    std::snprintf(line, sizeof line,
                  "compose+escape %s: %.3f ms (%.2f GB/s); memcpy peer %.3f ms; ratio %.2f (target >= 0.2)",
                  s.label, f.escape * 1e3, static_cast<double>(s.bytes) / f.escape / 1e9, f.copy * 1e3, ratio);
    zb::Report(line, ratio >= 0.2);
    if (s.bytes == 1u << 20) oneMb = f.escape;
    if (s.bytes == 64u << 20) sixtyFourMb = f.escape;
  }
  char line[256];
  const double bound = 1.25 * 64 * oneMb;
  std::snprintf(line, sizeof line, "compose+escape 64MB: %.1f ms against 1.25 x 64 x the 1MB time %.1f ms; ratio %.2f (target <= 1)",
                sixtyFourMb * 1e3, bound * 1e3, sixtyFourMb / bound);
  zb::Report(line, sixtyFourMb <= bound);
  return 0;
}
