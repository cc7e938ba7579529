// SPDX-License-Identifier: MIT
// The stream socket's outcomes against a peer on loopback that answers,
// stays silent, stops reading, resets or is not there.
#include "platform/stream_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "support/loopback_socket.h"

namespace zel::platform {
namespace {

using namespace std::chrono_literals;
namespace loopback = test::loopback;

// A listener on 127.0.0.1 and the one connection it takes.
class Peer {
 public:
  // `port_` is declared before `listener_`, so its default 0 is set first and `Bind` then writes
  // the real port over it; declared the other way round, the 0 would wipe the port out.
  Peer() : listener_(loopback::Bind(&port_)) { EXPECT_TRUE(loopback::Listen(listener_, 4)); }
  ~Peer() {
    loopback::Close(connection_);
    loopback::Close(listener_);
  }
  unsigned Port() const { return port_; }
  // The peer keeps the handle and its destructor closes it; callers only borrow the returned
  // value. There is room for one connection, so a second call would overwrite the first handle.
  loopback::Socket Accept() { return connection_ = loopback::Accept(listener_); }
  // The exchange empties the member as it hands the socket over, so the destructor does not close
  // the same handle twice.
  void Close() { loopback::Close(std::exchange(connection_, loopback::kNoSocket)); }
  void Reset() { loopback::Reset(std::exchange(connection_, loopback::kNoSocket)); }

 private:
  unsigned port_ = 0;
  loopback::Socket listener_;
  loopback::Socket connection_ = loopback::kNoSocket;
};

// Turns the relative `wait` into the absolute deadline `Receive` takes. `n` starts at 0, so `text`
// ends up empty when nothing was read.
StreamSocket::IoResult ReceiveOnce(StreamSocket& s, std::string* text,
                                   std::chrono::milliseconds wait) {
  char buffer[256];
  std::size_t n = 0;
  const auto r = s.Receive(buffer, sizeof buffer, &n, StreamSocket::Clock::now() + wait);
  text->assign(buffer, n);
  return r;
}

TEST(StreamSocket, ReceivesWhatThePeerSaysThenSeesItsClose) {
  Peer peer;
  StreamSocket client;
  // Succeeds before `Accept` runs, as the system completes the handshake for a listening socket.
  // That lets one thread play both sides.
  ASSERT_EQ(client.Connect("127.0.0.1", peer.Port(), 5s), StreamSocket::ConnectResult::Connected);
  const loopback::Socket server = peer.Accept();
  ASSERT_NE(server, loopback::kNoSocket);
  ASSERT_EQ(loopback::Send(server, "220 ready\r\n", 11), 11);
  std::string text;
  EXPECT_EQ(ReceiveOnce(client, &text, 5s), StreamSocket::IoResult::Ok);
  EXPECT_EQ(text, "220 ready\r\n");
  EXPECT_EQ(client.Send("QUIT\r\n", 6, 5s), StreamSocket::IoResult::Ok);
  char heard[16] = {};
  EXPECT_EQ(loopback::Receive(server, heard, sizeof heard), 6);
  peer.Close();
  EXPECT_EQ(ReceiveOnce(client, &text, 5s), StreamSocket::IoResult::Closed);
}

// A receive takes all that has come, up to its buffer: only one that
// filled it may have left bytes with the system, and a look right after it
// finds them.
TEST(StreamSocket, SaysWhenAReceiveMayHaveLeftBytesBehind) {
  Peer peer;
  StreamSocket client;
  ASSERT_EQ(client.Connect("127.0.0.1", peer.Port(), 5s), StreamSocket::ConnectResult::Connected);
  const loopback::Socket server = peer.Accept();
  ASSERT_NE(server, loopback::kNoSocket);
  const std::string said(300, 's');
  ASSERT_EQ(loopback::Send(server, said.data(), said.size()), 300);
  std::string heard, piece;
  while (heard.size() < said.size()) {
    ASSERT_EQ(ReceiveOnce(client, &piece, 5s), StreamSocket::IoResult::Ok);
    heard += piece;
    EXPECT_EQ(client.MayHoldUnread(), piece.size() == 256) << piece.size();
  }
  EXPECT_EQ(heard, said);
  EXPECT_EQ(ReceiveOnce(client, &piece, 0ms), StreamSocket::IoResult::TimedOut);
  EXPECT_FALSE(client.MayHoldUnread());
}

TEST(StreamSocket, TimeLimitsEndWaitsForASilentOrStalledPeer) {
  Peer peer;
  StreamSocket client;
  ASSERT_EQ(client.Connect("127.0.0.1", peer.Port(), 5s), StreamSocket::ConnectResult::Connected);
  ASSERT_NE(peer.Accept(), loopback::kNoSocket);
  std::string text;
  EXPECT_EQ(ReceiveOnce(client, &text, 200ms), StreamSocket::IoResult::TimedOut);
  // The peer never reads: the buffers fill and the send runs out of time.
  const std::string big(64 << 20, 'x');
  // 64 << 20 is 67108864 octets, meant to exceed what both ends' buffers hold; a send they could
  // swallow whole would return Ok.
  EXPECT_EQ(client.Send(big.data(), big.size(), 500ms), StreamSocket::IoResult::TimedOut);
}

TEST(StreamSocket, APeerThatResetsIsClosed) {
  Peer peer;
  StreamSocket client;
  ASSERT_EQ(client.Connect("127.0.0.1", peer.Port(), 5s), StreamSocket::ConnectResult::Connected);
  ASSERT_NE(peer.Accept(), loopback::kNoSocket);
  peer.Reset();
  std::string text;
  EXPECT_EQ(ReceiveOnce(client, &text, 5s), StreamSocket::IoResult::Closed);
}

TEST(StreamSocket, NobodyListeningIsRefused) {
  unsigned port = 0;
  // Bind picks a free port and the close gives it up at once, leaving a number with no listener
  // behind it.
  loopback::Close(loopback::Bind(&port));
  StreamSocket client;
  EXPECT_EQ(client.Connect("127.0.0.1", port, 5s), StreamSocket::ConnectResult::Refused);
  EXPECT_FALSE(client.IsOpen());
  EXPECT_EQ(client.Send("x", 1, 1s), StreamSocket::IoResult::Failed);
}

}  // namespace
}  // namespace zel::platform
