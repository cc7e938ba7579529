// SPDX-License-Identifier: MIT
// A whole SMTP session against a server that answers with any bytes, one
// reply to each command, or all of them at once: the client must send
// exactly what a plain model of the dialogue says, given the replies those
// bytes hold. Above all no mail text goes out before a 354 to DATA, QUIT
// only on a session that was greeted, and nothing after a reply that came
// before its command. The server is a thread on a loopback port.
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

// The replies a server's bytes hold, whole, and what follows the last of
// them.
struct Replies {
  std::vector<zel::SmtpReply> whole;
  std::string rest;
};

Replies Cut(std::string_view bytes) {
  Replies replies;
  zel::CReplyReader reader;
  reader.Append(bytes);
  size_t taken = 0;
  for (zel::SmtpReply reply; reader.Next(&reply) == zel::CReplyReader::Status::Complete;) {
    taken += reply.text.size();
    replies.whole.push_back(reply);
  }
  replies.rest.assign(bytes.substr(taken));
  return replies;
}

void SendAll(int connection, std::string_view bytes) {
  FUZZ_CHECK(::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()),
             "server could not send");
}

// Takes one connection and keeps all the client sends until the client
// closes. `atOnce`: sends `replies` whole and ends its side. Otherwise
// answers as a server in step does: the greeting, then one reply for each
// command heard (the mail text after a 354 to DATA counts as one), and
// once the whole replies have run out, what follows them, and ends its
// side.
std::string Serve(int listener, std::string_view replies, bool atOnce) {
  const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  FUZZ_CHECK(connection >= 0, "accept failed");
  const Replies cut = Cut(replies);
  size_t next = 0;
  bool ended = false;
  const auto answer = [&] {
    if (ended) return;
    if (!atOnce && next < cut.whole.size()) {
      SendAll(connection, cut.whole[next++].text);
      return;
    }
    SendAll(connection, atOnce ? replies : std::string_view(cut.rest));
    ::shutdown(connection, SHUT_WR);
    ended = true;
  };
  answer();
  std::string heard;
  size_t scanned = 0;
  bool text = false;  // the mail text comes next
  char buffer[65536];
  for (ssize_t n; (n = ::recv(connection, buffer, sizeof buffer, 0)) > 0;) {
    heard.append(buffer, n);
    for (;;) {
      const std::string_view end = text ? "\r\n.\r\n" : "\r\n";
      const size_t at = heard.find(end, scanned);
      if (at == std::string::npos) break;
      const bool data = !text && heard.compare(scanned, at - scanned, "DATA") == 0;
      scanned = at + end.size();
      const bool goAhead = !ended && next < cut.whole.size() && cut.whole[next].code == 354;
      answer();
      text = data && goAhead;
    }
  }
  ::close(connection);
  return heard;
}

// What the client must send, reading the replies in `bytes` one by one:
// each step goes on only with the code it expects, a refused recipient
// excepted, and nothing is sent once the replies have run out (the client
// then closes). Sent at once, every reply after the greeting came before
// its command: the client sends nothing at all then.
std::string ExpectedDialogue(std::string_view bytes, bool atOnce, zel::COutgoingMessage& message) {
  const Replies cut = Cut(bytes);
  std::vector<int> codes;
  for (const zel::SmtpReply& reply : cut.whole) codes.push_back(reply.code);
  if (atOnce && (codes.size() > 1 || !cut.rest.empty())) return {};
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
  std::string_view replies = zel::fuzz::Bytes(data, size);
  // "!" first: the server says everything at once.
  const bool atOnce = !replies.empty() && replies.front() == '!';
  if (atOnce) replies.remove_prefix(1);
  unsigned port = 0;
  const int listener = Listener(&port);
  std::string heard;
  std::thread server([&] { heard = Serve(listener, replies, atOnce); });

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
  const std::string expected = ExpectedDialogue(replies, atOnce, model);
  FUZZ_CHECK(heard == expected, "the client's dialogue differs from the model");
  return 0;
}
