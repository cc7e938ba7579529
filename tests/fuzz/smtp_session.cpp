// SPDX-License-Identifier: MIT
// A whole SMTP session against a server that answers with any bytes, sent
// at once and then no more: the client must send exactly what a plain
// model of the dialogue says, given the replies those bytes hold. Above
// all no mail text goes out before a 354 to DATA, and QUIT only on a
// session that was greeted. The server is a thread on a loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "platform/system.h"
#include "smtp/body_escaper.h"
#include "smtp/reply_reader.h"
#include "smtp/smtp_client.h"

namespace {

int Listener(unsigned* port) {
  static int fd = -1;
  static unsigned bound = 0;
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    FUZZ_CHECK(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 4) == 0 &&
                   ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
               "cannot listen on 127.0.0.1");
    bound = ntohs(addr.sin_port);
  }
  *port = bound;
  return fd;
}

// Takes one connection, sends `replies` and ends its side, then keeps all
// the client sends until the client closes.
std::string Serve(int listener, std::string_view replies) {
  const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  FUZZ_CHECK(connection >= 0, "accept failed");
  FUZZ_CHECK(::send(connection, replies.data(), replies.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(replies.size()),
             "server could not send");
  ::shutdown(connection, SHUT_WR);
  std::string heard;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(connection, buffer, sizeof buffer, 0)) > 0;) heard.append(buffer, n);
  ::close(connection);
  return heard;
}

// What the client must send, reading the replies in `bytes` one by one:
// each step goes on only with the code it expects, a refused recipient
// excepted, and nothing is sent once the replies have run out (the client
// then closes).
std::string ExpectedDialogue(std::string_view bytes, zel::COutgoingMessage& message) {
  std::vector<int> codes;
  zel::CReplyReader reader;
  reader.Append(bytes);
  for (zel::SmtpReply reply; reader.Next(&reply) == zel::CReplyReader::Status::Complete;)
    codes.push_back(reply.code);
  size_t next = 0;
  bool open = true;
  std::string out;
  auto read = [&](int expected) {
    if (!open || next == codes.size()) return open = false;
    return codes[next++] == expected;
  };
  auto send = [&](const std::string& text) {
    if (open) out += text;
  };
  if (!read(220)) return out;
  const std::string host = zel::WithoutLineBreaks(zel::platform::LocalHostName());
  send("HELO " + (host.empty() ? std::string(zel::CSmtpClient::kFallbackHeloName) : host) + "\r\n");
  if (!read(250)) return out;
  send("MAIL From: <" + message.from + ">\r\n");
  if (read(250)) {
    for (const auto& r : message.toList) {
      send("RCPT TO: <" + r.address + ">\r\n");
      read(250);
    }
    send("DATA\r\n");
    if (read(354)) {
      message.Compose();
      send(zel::DataText(message));
      read(250);
    }
  }
  send("QUIT\r\n");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view replies = zel::fuzz::Bytes(data, size);
  unsigned port = 0;
  const int listener = Listener(&port);
  std::string heard;
  std::thread server([&] { heard = Serve(listener, replies); });

  auto fill = [](zel::COutgoingMessage& m) {
    m.from = "host@example.org";
    m.subject = "fuzzed";
    m.body = ".a line\r\n.\r\nend";
    m.clock = [] { return int64_t{1700000000}; };
    m.messageId = "fuzzed@example.org";  // the one value that is new for every mail
    m.AddRecipientList("Ann <ann@example.org>;bob@example.org", zel::RecipientKind::To);
  };
  zel::COutgoingMessage message;
  fill(message);
  {
    using std::chrono::milliseconds;
    zel::CSmtpClient client("127.0.0.1", port, {milliseconds(5000), milliseconds(5000), milliseconds(5000)});
    if (client.Connect() != 0) {
      client.SendMail(&message);
      client.Disconnect();
    }
  }
  server.join();

  zel::COutgoingMessage model;
  fill(model);
  const std::string expected = ExpectedDialogue(replies, model);
  FUZZ_CHECK(heard == expected, "the client's dialogue differs from the model");
  return 0;
}
