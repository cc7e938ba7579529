// SPDX-License-Identifier: MIT
// The token endpoint's request ends at the cut-off of a stopping mailer,
// however long its own limits are: here a server on 127.0.0.1 that takes
// the connection and never answers the TLS handshake.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/https_post.h"
#include "support/loopback_socket.h"

namespace zel {
namespace {

using Clock = std::chrono::steady_clock;
namespace loopback = test::loopback;

constexpr std::chrono::milliseconds kCutOffAfter{300};
constexpr std::chrono::milliseconds kGrace{1000};

TEST(HttpsPostCutOff, ARequestToAServerThatNeverAnswersEndsAtTheCutOff) {
  unsigned port = 0;
  const loopback::Socket server = loopback::Bind(&port);
  ASSERT_NE(server, loopback::kNoSocket);
  ASSERT_TRUE(loopback::Listen(server, 8));  // the system takes the connection; nobody reads it
  platform::CutOff cutOff;
  platform::HttpsRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(port) + "/token";
  request.form = "grant_type=client_credentials";
  request.connect = std::chrono::seconds(30);
  request.total = std::chrono::seconds(60);
  request.cutOff = &cutOff;
  const auto start = Clock::now();
  cutOff.Set(start + kCutOffAfter);
  const platform::HttpsResponse response = platform::HttpsPost(request);
  const auto took = Clock::now() - start;
  EXPECT_FALSE(response.answered);
  EXPECT_NE(response.error.find("cut off"), std::string::npos) << response.error;
  EXPECT_LE(took, kCutOffAfter + kGrace) << "the request went on past the cut-off";
  loopback::Close(server);
}

}  // namespace
}  // namespace zel
