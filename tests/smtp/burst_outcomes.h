// SPDX-License-Identifier: MIT
// What a burst of twelve mails over one connection must report, whichever
// way its mails go (behind the dot or by BDAT): mail 10's text refused for
// good, mail 11's second recipient refused for now, the others sent. Test
// thread.
#pragma once

#include <gtest/gtest.h>

#include "mailer/delivery_outcome.h"

namespace zel::test {

inline void ExpectBurstOutcome(const DeliveryOutcome& outcome, int mail) {
  if (mail == 10) {
    EXPECT_FALSE(outcome.sent);
    EXPECT_EQ(outcome.failedStep, DeliveryStep::Dot);
    EXPECT_EQ(outcome.failureClass, FailureClass::Permanent);
    EXPECT_EQ(outcome.reply, "550 5.7.1 refused as spam\r\n");
    return;
  }
  EXPECT_TRUE(outcome.sent);
  EXPECT_EQ(outcome.finalReply, "250 2.0.0 queued\r\n");
  ASSERT_EQ(outcome.refused.size(), mail == 11 ? 1u : 0u);
  if (mail == 11) {
    EXPECT_EQ(outcome.refused[0].address, "full@example.org");
    EXPECT_EQ(outcome.refused[0].failureClass, FailureClass::Transient);
  }
}

}  // namespace zel::test
