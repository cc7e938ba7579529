// SPDX-License-Identifier: MIT
// What a careless or hostile host can hand the exports, delivered to real
// SMTP servers on loopback: null and empty strings anywhere, very large
// mails, line breaks where none belong, and 8-bit text.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "smtp/encoded_words.h"
#include "smtp/quoted_printable.h"
#include "support/library_exports.h"
#include "support/smtp_servers.h"

namespace zel {
namespace {

using test::LocalSmtpServer;
using test::StoredMail;

// A host with the library loaded and pointed at a real server of `kind`.
class Host {
 public:
  explicit Host(LocalSmtpServer::Kind kind) {
    if (const std::string why = LocalSmtpServer::SkipReason(kind); !why.empty()) {
      skipReason = why;
      return;
    }
    server = std::make_unique<LocalSmtpServer>(kind);
    EXPECT_EQ(library.Init(0), 1);
    EXPECT_EQ(library.InitSMTP("127.0.0.1", server->Port()), 1);
  }
  // Waits until the server has stored a mail with `subject` (mails go out
  // in order, so every one queued before it has had its turn), bounded.
  bool StoredSubject(const std::string& subject, const std::string& end) {
    return test::WaitUntil(
        [&] {
          for (const StoredMail& mail : server->Mails())
            if (mail.content.find(end + "Subject: " + subject + end) != std::string::npos) return true;
          return false;
        },
        std::chrono::seconds(60));
  }
  // Waits for `count` stored mails before MAIL_Done, whose bound could cut
  // a slow large mail short, and returns what the server stored.
  std::vector<StoredMail> Delivered(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) {
    EXPECT_TRUE(server->WaitForMails(count, limit)) << server->Count() << " of " << count << " arrived";
    library.Done();
    return server->Mails();
  }

  std::string skipReason;
  std::unique_ptr<LocalSmtpServer> server;
  test::LibraryExports library;
};

// The stored header's fields, each with its folds, and the body after the
// empty line.
struct Parts {
  std::vector<std::string> header;
  std::string body;
};
Parts Split(const std::string& content, const std::string& end) {
  Parts parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t next = content.find(end, at);
    if (next == std::string::npos || next == at) break;
    if (!parts.header.empty() && (content[at] == ' ' || content[at] == '\t'))
      parts.header.back() += end + content.substr(at, next - at);
    else
      parts.header.push_back(content.substr(at, next - at));
    at = next + end.size();
  }
  parts.body = content.substr(std::min(content.size(), at + end.size()));
  return parts;
}

std::string HeaderValue(const Parts& parts, const std::string& name) {
  for (const auto& line : parts.header)
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  return "<none>";
}

TEST(BadInput, NullAndEmptyStringsAreRefusedOrTakenAsEmpty) {
  Host host(LocalSmtpServer::kAiosmtpd);
  if (!host.skipReason.empty()) GTEST_SKIP() << host.skipReason;
  auto& lib = host.library;
  EXPECT_EQ(lib.InitSMTP(nullptr, 25), 0);
  EXPECT_EQ(lib.InitSMTP("", 0), 0);
  EXPECT_EQ(lib.InitMAPI(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(lib.InitMAPI("", "", ""), 0);

  // Every mix of null, empty and given for the four strings; the recipient
  // tells the mails apart.
  const char* kinds[] = {nullptr, "", "given"};
  int queuedWithRecipient = 0;
  for (int mix = 0; mix < 81; ++mix) {
    const char* pick[4];
    for (int i = 0, m = mix; i < 4; ++i, m /= 3) pick[i] = kinds[m % 3];
    const std::string to = std::string("r").append(std::to_string(mix)).append("@example.org");
    const bool hasRecipient = pick[0] != nullptr && *pick[0] != '\0';
    const bool hasSender = pick[1] != nullptr && *pick[1] != '\0';
    EXPECT_EQ(lib.SendPlainMailQueued(hasRecipient ? to.c_str() : pick[0],
                                      hasSender ? "host@example.org" : pick[1], pick[2], pick[3]),
              0);
    queuedWithRecipient += hasRecipient;
  }
  // InitSMTP refused above changed nothing: the mails still go out.
  const auto mails = host.Delivered(static_cast<std::size_t>(queuedWithRecipient));
  ASSERT_EQ(mails.size(), static_cast<std::size_t>(queuedWithRecipient));
  for (const StoredMail& mail : mails) {
    ASSERT_EQ(mail.recipients.size(), 1u);
    const int mix = std::stoi(mail.recipients[0].substr(1));
    const bool given[4] = {true, mix / 3 % 3 == 2, mix / 9 % 3 == 2, mix / 27 % 3 == 2};
    EXPECT_EQ(mix % 3, 2) << "queued without a recipient";
    const Parts parts = Split(mail.content, "\r\n");
    EXPECT_EQ(mail.sender, given[1] ? "host@example.org" : "<>") << mix;  // aiosmtpd's null sender
    EXPECT_EQ(HeaderValue(parts, "From"), given[1] ? "host@example.org" : "") << mix;
    EXPECT_EQ(HeaderValue(parts, "Subject"), given[2] ? "given" : "") << mix;
    EXPECT_EQ(parts.body, given[3] ? "given\r\n" : "\r\n") << mix;
  }
}

TEST(BadInput, LineBreaksInSenderRecipientsAndSubjectInjectNothing) {
  Host host(LocalSmtpServer::kAiosmtpd);
  if (!host.skipReason.empty()) GTEST_SKIP() << host.skipReason;
  // Each would smuggle in a command or a header line if a CR or LF got
  // through; none uses the list's own "<address>" form for its victim.
  struct Case {
    const char* to;
    const char* from;
    const char* subject;
  } cases[] = {
      {"ann@example.org", "host@example.org>\r\nRCPT TO:<evil@example.org", "sender"},
      {"ann@example.org\r\nRCPT TO: evil@example.org", "host@example.org", "recipient"},
      {"Ann\r\nBcc: evil@example.org\r\n <ann@example.org>", "host@example.org", "name"},
      {"ann@example.org", "host@example.org", "subject\r\nBcc: evil@example.org\nX-Injected: yes\r"},
      {"ann@example.org\r\n.\r\nMAIL FROM: evil@example.org", "host@example.org", "dot"},
  };
  for (const Case& c : cases) host.library.SendPlainMailQueued(c.to, c.from, c.subject, "body\r\n");
  host.library.SendPlainMailQueued("ann@example.org", "host@example.org", "last", "body\r\n");
  ASSERT_TRUE(host.StoredSubject("last", "\r\n"));
  const auto mails = host.Delivered(1);
  // The server may refuse the mangled addresses; the others must arrive,
  // each value on its one line.
  std::vector<std::string> subjects;
  for (const StoredMail& mail : mails) {
    subjects.push_back(HeaderValue(Split(mail.content, "\r\n"), "Subject"));
    EXPECT_EQ(mail.sender.find("evil"), std::string::npos) << mail.sender;
    for (const auto& r : mail.recipients) EXPECT_NE(r, "evil@example.org");
    const Parts parts = Split(mail.content, "\r\n");
    EXPECT_EQ(parts.header.size(), 10u) << mail.content;
    for (const auto& line : parts.header) {
      EXPECT_NE(line.rfind("Bcc:", 0), 0u) << line;
      EXPECT_NE(line.rfind("X-Injected:", 0), 0u) << line;
    }
    EXPECT_EQ(parts.body, "body\r\n");
  }
  for (const char* subject : {"name", "subjectBcc: evil@example.orgX-Injected: yes", "last"})
    EXPECT_NE(std::find(subjects.begin(), subjects.end(), subject), subjects.end()) << subject;
}

// The header's 8-bit text goes as encoded words, which give every byte
// back; the body's bytes pass as they are.
TEST(BadInput, EightBitTextArrivesWhole) {
  Host host(LocalSmtpServer::kAiosmtpd);
  if (!host.skipReason.empty()) GTEST_SKIP() << host.skipReason;
  std::string high;
  for (int c = 0x80; c <= 0xff; ++c) high += static_cast<char>(c);
  const std::string to = "J" + high + "<joerg@example.org>";
  const std::string subject = "Gr\xfc\xdf" "e " + high;
  const std::string body = high + "\r\n\x01\x7f\x1b[0m" + high + "\r\n";
  host.library.SendPlainMailQueued(to.c_str(), "host@example.org", subject.c_str(), body.c_str());
  const auto mails = host.Delivered(1);
  ASSERT_EQ(mails.size(), 1u);
  const Parts parts = Split(mails[0].content, "\r\n");
  EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"joerg@example.org"});
  // The address folded onto a line of its own: a space before it.
  EXPECT_EQ(DecodeHeaderValue(HeaderValue(parts, "To")), "J" + high + " <joerg@example.org>");
  EXPECT_EQ(DecodeHeaderValue(HeaderValue(parts, "Subject")), subject);
  for (const auto& line : parts.header) EXPECT_FALSE(HasEightBitBytes(line)) << line;
  EXPECT_EQ(parts.body, body);
}

TEST(BadInput, HugeBodyLongLineAndHugeRecipientListGoThrough) {
  Host host(LocalSmtpServer::kSmtpSink);
  if (!host.skipReason.empty()) GTEST_SKIP() << host.skipReason;
  std::string hugeBody;
  for (int i = 0; hugeBody.size() < (16u << 20); ++i)
    hugeBody.append(i % 9 == 0 ? "." : "").append(std::to_string(i)).append(70, 'b').append("\n");
  const std::string longLine(1u << 20, 'L');
  std::string recipients;
  for (int i = 0; i < 100000; ++i) recipients += (i ? ";r" : "r") + std::to_string(i) + "@example.org";

  auto& lib = host.library;
  lib.SendPlainMailQueued("ann@example.org", "host@example.org", "huge body", hugeBody.c_str());
  lib.SendPlainMailQueued("ann@example.org", "host@example.org", "long line", longLine.c_str());
  lib.SendPlainMailQueued(recipients.c_str(), "host@example.org", "many recipients", "body\n");
  const auto mails = host.Delivered(3, std::chrono::seconds(180));
  ASSERT_EQ(mails.size(), 3u);
  for (const StoredMail& mail : mails) {
    const Parts parts = Split(mail.content, "\n");
    const std::string subject = HeaderValue(parts, "Subject");
    if (subject == "huge body") {
      EXPECT_TRUE(parts.body == hugeBody) << "the 16 MiB body changed";
    } else if (subject == "long line") {
      // Quoted-printable, in lines a server must take, and whole again.
      EXPECT_EQ(HeaderValue(parts, "Content-Transfer-Encoding"), "quoted-printable");
      std::size_t longest = 0;
      for (std::size_t at = 0, next; at < parts.body.size(); at = next + 1) {
        next = std::min(parts.body.find('\n', at), parts.body.size());
        longest = std::max(longest, next - at);
      }
      EXPECT_LE(longest, 76u);
      EXPECT_TRUE(DecodeQuotedPrintable(parts.body) == longLine + "\n") << "the 1 MiB line changed";
    } else {
      EXPECT_EQ(subject, "many recipients");
      ASSERT_EQ(mail.recipients.size(), 100000u);
      EXPECT_EQ(mail.recipients.front(), "r0@example.org");
      EXPECT_EQ(mail.recipients.back(), "r99999@example.org");
      // "<address>" joined by ",": two more bytes an entry than the list,
      // folded between entries into lines of at most 78 characters.
      const std::string to = HeaderValue(parts, "To");
      std::string unfolded;
      std::size_t longest = 0, column = 4;
      for (std::size_t i = 0; i < to.size(); ++i) {
        if (to.compare(i, 2, "\n ") == 0) {
          longest = std::max(longest, column);
          column = 1;  // the fold's blank, which is none of the list's
          ++i;
          continue;
        }
        unfolded += to[i];
        ++column;
      }
      EXPECT_EQ(unfolded.size(), recipients.size() + 2 * 100000);
      EXPECT_LE(std::max(longest, column), 78u);
    }
  }
}

}  // namespace
}  // namespace zel
