// The Winsock stream socket's outcomes against a listener on loopback that
// answers, stays silent, stops reading or goes away. (On POSIX the scripted
// SMTP server drives the same outcomes through the SMTP session.)
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/stream_socket.h"

namespace zel::platform {
namespace {

using namespace std::chrono_literals;

// Winsock, a listening socket on a free loopback port and at most one accepted connection, all
// released together. Tests that connect declare it before the client, so the client is destroyed
// first.
class Listener {
 public:
  Listener() {
    WSADATA data;
    // Must precede every other Winsock call here; the destructor's WSACleanup balances it.
    EXPECT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Zeroed, so `sin_port` is 0 and bind lets the system choose a free port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(socket_, 4), 0);
    // Overwrites `addr` with the bound address, the only place the chosen port can be learned; it
    // comes in network byte order, hence the ntohs.
    EXPECT_EQ(::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() {
    // Invalid when nothing was accepted, or when `Reset` or `Close` has already closed it.
    if (peer_ != INVALID_SOCKET) ::closesocket(peer_);
    ::closesocket(socket_);
    ::WSACleanup();
  }
  unsigned Port() const { return port_; }
  // The client's connection, once it is in the backlog.
  SOCKET Accept() { return peer_ = ::accept(socket_, nullptr, nullptr); }
  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    // Linger on with a timeout of 0 makes closesocket drop the connection with a reset. The option
    // has to be set before the close.
    linger abort{1, 0};
    ::setsockopt(peer_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    ::closesocket(peer_);
    peer_ = INVALID_SOCKET;
  }
  void Close() {
    ::closesocket(peer_);
    peer_ = INVALID_SOCKET;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  SOCKET peer_ = INVALID_SOCKET;
  unsigned port_ = 0;
};

// The deadline is fixed once, when the call starts. One call yields at most 256 octets, enough for
// the short lines sent here.
StreamSocket::IoResult ReceiveOnce(StreamSocket& s, std::string* text,
                                   std::chrono::milliseconds wait) {
  char buffer[256];
  std::size_t n = 0;
  const auto r = s.Receive(buffer, sizeof buffer, &n, StreamSocket::Clock::now() + wait);
  text->assign(buffer, n);
  return r;
}

TEST(StreamSocket, ReceivesWhatThePeerSaysThenSeesItsClose) {
  Listener server;
  StreamSocket client;
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port(), 5s), StreamSocket::ConnectResult::Connected);
  const SOCKET peer = server.Accept();
  ASSERT_NE(peer, INVALID_SOCKET);
  ASSERT_EQ(::send(peer, "220 ready\r\n", 11, 0), 11);
  std::string text;
  EXPECT_EQ(ReceiveOnce(client, &text, 5s), StreamSocket::IoResult::Ok);
  EXPECT_EQ(text, "220 ready\r\n");
  EXPECT_EQ(client.Send("QUIT\r\n", 6, 5s), StreamSocket::IoResult::Ok);
  char heard[16] = {};
  // The buffer has room for 16, so a result of 6 shows that "QUIT\r\n" came alone and whole.
  EXPECT_EQ(::recv(peer, heard, sizeof heard, 0), 6);
  server.Close();
  EXPECT_EQ(ReceiveOnce(client, &text, 5s), StreamSocket::IoResult::Closed);
}

TEST(StreamSocket, TimeLimitsEndWaitsForASilentOrStalledPeer) {
  Listener server;
  StreamSocket client;
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port(), 5s), StreamSocket::ConnectResult::Connected);
  ASSERT_NE(server.Accept(), INVALID_SOCKET);
  std::string text;
  EXPECT_EQ(ReceiveOnce(client, &text, 200ms), StreamSocket::IoResult::TimedOut);
  // The peer never reads: the buffers fill and the send runs out of time.
  const std::string big(64 << 20, 'x');
  // Nothing reads on the other side, so only the deadline can end this send.
  EXPECT_EQ(client.Send(big.data(), big.size(), 500ms), StreamSocket::IoResult::TimedOut);
}

TEST(StreamSocket, APeerThatResetsIsClosed) {
  Listener server;
  StreamSocket client;
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port(), 5s), StreamSocket::ConnectResult::Connected);
  ASSERT_NE(server.Accept(), INVALID_SOCKET);
  server.Reset();
  std::string text;
  EXPECT_EQ(ReceiveOnce(client, &text, 5s), StreamSocket::IoResult::Closed);
}

TEST(StreamSocket, NobodyListeningIsRefused) {
  unsigned port;
  {
    // Leaving the block closes the socket and calls WSACleanup, so the port has no listener and
    // the client cannot lean on this object's Winsock start-up.
    Listener gone;
    port = gone.Port();
  }
  StreamSocket client;
  EXPECT_EQ(client.Connect("127.0.0.1", port, 5s), StreamSocket::ConnectResult::Refused);
  EXPECT_FALSE(client.IsOpen());
  // After a refused connect there is no connection to send on: the result is Failed, not Closed or
  // TimedOut.
  EXPECT_EQ(client.Send("x", 1, 1s), StreamSocket::IoResult::Failed);
}

}  // namespace
}  // namespace zel::platform
