// SPDX-License-Identifier: MIT
// The Windows system services that mails carry: local time and its offset
// from UTC, code page and host name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/system.h"

namespace zel::platform {
namespace {

// A zone rule in TZ, which the C runtime reads instead of the system's
// zone. The library reads it again once a minute; _tzset makes it count at
// once, as for a host that calls it.
class ZoneRule {
 public:
  explicit ZoneRule(const char* rule) {
    ::_putenv_s("TZ", rule);
    ::_tzset();
  }
  ~ZoneRule() { ::_putenv_s("TZ", ""); }
};

TEST(SystemTime, LocalTimeFollowsTheZoneInForceAtThatMoment) {
  struct Case {
    const char* rule;
    std::int64_t seconds;
    int year, month, day, weekday, hour, minute, second, offset;
  } cases[] = {
      // 2009-02-13 23:31:30 UTC, a Friday: the next day east of Greenwich.
      {"EST5EDT", 1234567890, 2009, 1, 13, 5, 18, 31, 30, -5 * 3600},
      {"CET-1CEST", 1234567890, 2009, 1, 14, 6, 0, 31, 30, 3600},
      // 2009-06-26 07:06:40 UTC, in summer time.
      {"EST5EDT", 1246000000, 2009, 5, 26, 5, 3, 6, 40, -4 * 3600},
      {"CET-1CEST", 1246000000, 2009, 5, 26, 5, 9, 6, 40, 2 * 3600},
      // Offsets in minutes, across the end of the year.
      {"NST3:30", 1230766200, 2008, 11, 31, 3, 20, 0, 0, -(3 * 3600 + 1800)},
      {"IST-5:30", 1230766200, 2009, 0, 1, 4, 5, 0, 0, 5 * 3600 + 1800},
  };
  for (const auto& c : cases) {
    ZoneRule zone(c.rule);
    LocalTime t;
    ASSERT_TRUE(ToLocalTime(c.seconds, t)) << c.rule;
    EXPECT_EQ(t.year, c.year) << c.rule;
    EXPECT_EQ(t.month, c.month) << c.rule;
    EXPECT_EQ(t.day, c.day) << c.rule;
    EXPECT_EQ(t.weekday, c.weekday) << c.rule;
    EXPECT_EQ(t.hour, c.hour) << c.rule << " " << c.seconds;
    EXPECT_EQ(t.minute, c.minute) << c.rule;
    EXPECT_EQ(t.second, c.second) << c.rule;
    EXPECT_EQ(t.utcOffsetSeconds, c.offset) << c.rule << " " << c.seconds;
  }
}

TEST(SystemTime, NowIsAMomentOfThisCentury) {
  const std::int64_t now = CurrentTimeSeconds();
  EXPECT_GT(now, 1600000000);  // after September 2020
  LocalTime t;
  ASSERT_TRUE(ToLocalTime(now, t));
  EXPECT_GE(t.year, 2020);
}

TEST(SystemNames, CharsetIsTheCodePageAndTheHostHasAName) {
  const std::string charset = DefaultMailCharset();
  ASSERT_GT(charset.size(), 8u) << charset;
  EXPECT_EQ(charset.substr(0, 8), "windows-");
  EXPECT_EQ(charset.find_first_not_of("0123456789", 8), std::string::npos) << charset;
  EXPECT_FALSE(LocalHostName().empty());
}

}  // namespace
}  // namespace zel::platform
