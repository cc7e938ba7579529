// SPDX-License-Identifier: MIT
// Where a composed header's host name, process id and time come from: the
// readings the library keeps between mails must still be right after a
// fork, a change of TZ, and a change of daylight saving.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "smtp/outgoing_message.h"
#include "support/environment.h"

namespace zel {
namespace {

struct Mail {
  std::string header, messageId;
};

// A mail composed at `now`.
Mail Composed(std::int64_t now) {
  COutgoingMessage m;
  m.clock = [now] { return now; };
  m.from = "host@example.org";
  m.AddRecipientList("ann@example.org", RecipientKind::To);
  m.Compose();
  return {m.header, m.messageId};
}

std::string DateOf(const Mail& m) {
  const std::size_t at = m.header.find("\r\nDate: ");
  if (at == std::string::npos) return {};
  return m.header.substr(at + 8, m.header.find("\r\n", at + 2) - at - 8);
}

// SECONDS.PID.COUNTER.RANDOM@DOMAIN, split at its dots and "@".
struct IdParts {
  std::string pid, random, domain;
};
IdParts PartsOf(const std::string& id) {
  IdParts parts;
  const std::size_t first = id.find('.'), second = id.find('.', first + 1),
                    third = id.find('.', second + 1), at = id.find('@');
  if (first == std::string::npos || second == std::string::npos || third == std::string::npos ||
      at == std::string::npos)
    return parts;
  parts.pid = id.substr(first + 1, second - first - 1);
  parts.random = id.substr(third + 1, at - third - 1);
  parts.domain = id.substr(at + 1);
  return parts;
}

// A child forked after its parent composed (so the parent's readings are
// kept) composes with its own process id and random part, never one of its
// parent's Message-IDs; and it reads the host name again, which a child in
// a UTS namespace of its own may have renamed, as it does once a minute.
TEST(HeaderSources, AForkedChildComposesWithItsOwnProcessIdAndHostName) {
  const std::int64_t now = 1800000000;
  std::vector<std::string> parentIds;
  for (int i = 0; i < 2; ++i) parentIds.push_back(Composed(now).messageId);

  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::close(pipeEnds[0]);
    std::string out;
    // Root in a test machine may rename its own namespace; elsewhere the
    // host name part is skipped.
    const bool renamed = ::unshare(CLONE_NEWUTS) == 0 && ::sethostname("first.zelmail.test", 18) == 0;
    out += renamed ? "renamed\n" : "kept\n";
    for (int i = 0; i < 3; ++i) out += Composed(now).messageId + "\n";
    if (renamed && ::sethostname("second.zelmail.test", 19) == 0)
      out += Composed(now + 60).messageId + "\n";  // a minute on: read again
    const bool written = ::write(pipeEnds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipeEnds[1]);
  std::string heard;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) heard.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int i = 0; i < 3; ++i) parentIds.push_back(Composed(now).messageId);

  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = heard.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(heard.substr(start, end - start));
  ASSERT_GE(lines.size(), 4u) << heard;
  const bool renamed = lines[0] == "renamed";
  ASSERT_EQ(lines.size(), renamed ? 5u : 4u) << heard;
  const std::vector<std::string> childIds(lines.begin() + 1, lines.end());

  std::set<std::string> ids, randoms;
  for (const std::string& id : parentIds) {
    EXPECT_EQ(PartsOf(id).pid, std::to_string(::getpid())) << id;
    ids.insert(id);
    randoms.insert(PartsOf(id).random);
  }
  for (const std::string& id : childIds) {
    EXPECT_EQ(PartsOf(id).pid, std::to_string(child)) << id;
    ids.insert(id);
    randoms.insert(PartsOf(id).random);
  }
  EXPECT_EQ(ids.size(), parentIds.size() + childIds.size()) << heard;
  EXPECT_EQ(randoms.size(), ids.size()) << heard;
  if (!renamed) GTEST_SKIP() << "no UTS namespace for the child here: its host name was not changed";
  EXPECT_EQ(PartsOf(childIds[0]).domain, "first.zelmail.test");
  EXPECT_EQ(PartsOf(childIds[3]).domain, "second.zelmail.test");
}

// TZ changed without tzset, as a host's setenv does it: the Date line
// follows from the first mail a minute after the last reading of the zone,
// whichever way the clock went; a change of daylight saving between two
// readings shows at once, as the zone's rules say.
TEST(HeaderSources, DateFollowsAZoneChangeWithinAMinuteAndDaylightSavingAtOnce) {
  // 2026-03-29 00:59:30 UTC: half a minute before Europe's clocks go forward.
  const std::int64_t spring = 1774745970;
  const test::ScopedEnvironment zone("TZ", "UTC0");
  struct Row {
    const char* tz;  // set before the mail, or null to leave it
    std::int64_t now;
    const char* date;
  };
  const Row rows[] = {
      {nullptr, spring - 86400, "Sat, 28 Mar 2026 00:59:30 +0000"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", spring, "Sun, 29 Mar 2026 01:59:30 +0100"},
      {nullptr, spring + 40, "Sun, 29 Mar 2026 03:00:10 +0200"},
      {"EST5", spring + 100, "Sat, 28 Mar 2026 20:01:10 -0500"},
      {"IST-5:30", spring - 86400, "Sat, 28 Mar 2026 06:29:30 +0530"},  // the clock went back
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.now);
    if (r.tz != nullptr) test::SetEnvironment("TZ", std::string(r.tz));
    EXPECT_EQ(DateOf(Composed(r.now)), r.date);
  }
}

}  // namespace
}  // namespace zel
