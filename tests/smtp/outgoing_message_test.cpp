// SPDX-License-Identifier: MIT

#include "smtp/outgoing_message.h"

#include "smtp/encoded_words.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <cctype>
#include <functional>
#include <iterator>
#include <utility>

namespace zel {
namespace {

// 2009-02-13 23:31:30 UTC, a Friday.
constexpr std::int64_t kFixedTime = 1234567890;

// TZ as a POSIX rule string, so no zone database is needed.
void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// The Date line of kFixedTime and a Message-ID line, whose value the
// message keeps.
std::string FixedDateLine() { return "Date: Fri, 13 Feb 2009 23:31:30 +0000\r\nMessage-ID: *\r\n"; }

std::string Header(const std::string& from, const std::string& to, const std::string& cc,
                   const std::string& subject) {
  return "From: " + from + "\r\nTo: " + to + "\r\nCc: " + cc +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n" +
         FixedDateLine() + "Subject: " + subject + "\r\nX-Mailer: Brisvel\r\n\r\n";
}

// The composed header with its Message-ID value, which the message keeps,
// as "*".
std::string HeaderOf(const COutgoingMessage& m) {
  std::string header = m.header;
  const std::string id = "Message-ID: <" + m.messageId + ">\r\n";
  const std::size_t at = header.find(id);
  if (!m.messageId.empty() && at != std::string::npos) header.replace(at, id.size(), "Message-ID: *\r\n");
  return header;
}

struct ComposeCase {
  const char* label;
  std::string toList, ccList, bccList;  // an empty cc or bcc string: that list is not filled
  std::string from, subject;
  int toResult;  // what AddRecipientList(toList, To) returns
  std::vector<RecipientEntry> to;
  std::string header;  // the exact header after Compose()
};

TEST(OutgoingMessage, ComposesTheHeaderFromTheRecipientLists) {
  SetZone("UTC0");
  const std::vector<ComposeCase> cases = {
      {"bare address", "ann@x.org", "", "", "me@x.org", "Hi", 1,
       {{"ann@x.org", ""}}, Header("me@x.org", "<ann@x.org>", "", "Hi")},
      {"name keeps its trailing space", "Ann <ann@x.org>", "", "", "me@x.org", "Hi", 1,
       {{"ann@x.org", "Ann "}}, Header("me@x.org", "Ann <ann@x.org>", "", "Hi")},
      {"two entries joined", "a@x;b@y", "", "", "f", "s", 1,
       {{"a@x", ""}, {"b@y", ""}}, Header("f", "<a@x>,<b@y>", "", "s")},
      {"nothing trimmed, text after > ignored", " A < a@x > tail; b@y ", "", "", "f", "s", 1,
       {{" a@x ", " A "}, {" b@y ", ""}}, Header("f", " A < a@x >,< b@y >", "", "s")},
      {"trailing ; adds an empty entry", "a@x;", "", "", "f", "s", 1,
       {{"a@x", ""}, {"", ""}}, Header("f", "<a@x>,<>", "", "s")},
      {"empty list adds one empty entry", "", "", "", "f", "s", 1,
       {{"", ""}}, Header("f", "<>", "", "s")},
      {"two ; in a row", "a@x;;b@y", "", "", "f", "s", 1,
       {{"a@x", ""}, {"", ""}, {"b@y", ""}}, Header("f", "<a@x>,<>,<b@y>", "", "s")},
      {"< without > stops, earlier kept", "a@x;B <b@y;c@z", "", "", "f", "s", 0,
       {{"a@x", ""}}, Header("f", "<a@x>", "", "s")},
      {"> before < stops, earlier kept", "a@x;b>c<d;e@z", "", "", "f", "s", 0,
       {{"a@x", ""}}, Header("f", "<a@x>", "", "s")},
      {"malformed first entry adds nothing", "B <b@y", "", "", "f", "s", 0,
       {}, Header("f", "", "", "s")},
      {"; inside a quoted name does not split", "\"Ann;evil@x.test;\" <ann@x.test>;b@y", "", "", "f", "s", 1,
       {{"ann@x.test", "\"Ann;evil@x.test;\" "}, {"b@y", ""}},
       Header("f", "\"Ann;evil@x.test;\" <ann@x.test>,<b@y>", "", "s")},
      {"a quote with none after it quotes nothing", "A\" <a@x>;b@y", "", "", "f", "s", 1,
       {{"a@x", "A\" "}, {"b@y", ""}}, Header("f", "\"A\\\"\" <a@x>,<b@y>", "", "s")},
      {"Cc written, Bcc never", "a@x", "C <c@x>;d@x", "hidden@x", "f", "s", 1,
       {{"a@x", ""}}, Header("f", "<a@x>", "C <c@x>,<d@x>", "s")},
      {"CR and LF dropped from every value", "A\r\nB <a\n@x>;b\r@y", "", "", "me\r\n@x",
       "Sub\r\nBcc: evil@x\r\n", 1,
       {{"a\n@x", "A\r\nB "}, {"b\r@y", ""}},
       Header("me@x", "AB <a@x>,<b@y>", "", "SubBcc: evil@x")},
  };
  for (const ComposeCase& c : cases) {
    SCOPED_TRACE(c.label);
    COutgoingMessage m;
    m.clock = [] { return kFixedTime; };
    m.from = c.from;
    m.subject = c.subject;
    EXPECT_EQ(m.AddRecipientList(c.toList, RecipientKind::To), c.toResult);
    if (!c.ccList.empty()) {
      EXPECT_EQ(m.AddRecipientList(c.ccList, RecipientKind::Cc), 1);
    }
    if (!c.bccList.empty()) {
      EXPECT_EQ(m.AddRecipientList(c.bccList, RecipientKind::Bcc), 1);
    }
    EXPECT_EQ(m.toList, c.to);
    m.Compose();
    EXPECT_EQ(HeaderOf(m), c.header);
    ASSERT_TRUE(m.dateTime.has_value());
    EXPECT_EQ(*m.dateTime, kFixedTime);
  }
}

// A display name a reader would split or misread is written as a quoted
// string; the rest of the line is as the list parser gave it.
TEST(OutgoingMessage, NamesWithPunctuationAreQuotedInToAndCc) {
  SetZone("UTC0");
  struct Row { const char* list; const char* toLine; };
  const Row rows[] = {
      {"Ann <a@x>", "To: Ann <a@x>"},
      {"Ann Lee <a@x>", "To: Ann Lee <a@x>"},
      {"O'Brien-Smith_{1}+~ <a@x>", "To: O'Brien-Smith_{1}+~ <a@x>"},
      {"Doe, John <john@example.org>;Jos\xe9 P\xe9rez <jose@example.org>",
       "To: \"Doe, John\" <john@example.org>,=?windows-1252?Q?Jos=E9_P=E9rez?=\r\n <jose@example.org>"},
      {"a;b <b@x>", "To: <a>,b <b@x>"},  // ";" splits the list before any name
      {"Re: Ann <a@x>", "To: \"Re: Ann\" <a@x>"},
      {"ann@home <a@x>", "To: \"ann@home\" <a@x>"},
      {"J. R. Doe <a@x>", "To: \"J. R. Doe\" <a@x>"},
      {"Ann (work) <a@x>", "To: \"Ann (work)\" <a@x>"},
      {"Ann [IT] <a@x>", "To: \"Ann [IT]\" <a@x>"},
      {"Ann \"Nan\" Lee <a@x>", "To: \"Ann \\\"Nan\\\" Lee\" <a@x>"},
      {"C:\\Users <a@x>", "To: \"C:\\\\Users\" <a@x>"},
      {"  Doe, John   <a@x>", "To:   \"Doe, John\"   <a@x>"},
      {"\"Doe, John\" <a@x>", "To: \"Doe, John\" <a@x>"},
      {" \"Doe, John\"  <a@x>", "To:  \"Doe, John\"  <a@x>"},
      {"\" <a@x>", "To: \"\\\"\" <a@x>"},  // one quote is no quoted string
      {"<a@x>", "To: <a@x>"},
      {"   <a@x>", "To:    <a@x>"},
      // 8-bit names as encoded words, B where shorter, punctuation inside
      {"\xc4rger \xfc\xdf <a@x>", "To: =?windows-1252?B?xHJnZXIg/N8=?= <a@x>"},
      {"\xc4rger, \xfc\xdf <a@x>", "To: =?windows-1252?B?xHJnZXIsIPzf?= <a@x>"},
      {"\"M\xfcller, \\\"A\\\"\" <a@x>", "To: =?windows-1252?B?TfxsbGVyLCAiQSI=?= <a@x>"},
      {"Jos\xe9 de la Cruz <a@x>", "To: =?windows-1252?Q?Jos=E9?= de la Cruz <a@x>"},  // atoms stay plain
      {"Ann\tLee <a@x>", "To: \"Ann\tLee\" <a@x>"},
      {"Do\r\ne, John <a@x>", "To: \"Doe, John\" <a@x>"},  // CR and LF dropped first
      {"a<a@x>;b, c<b@x>; d <c@x>", "To: a<a@x>,\"b, c\"<b@x>, d <c@x>"},
  };
  // "<" and ">" reach a name only below the list parser.
  const RecipientEntry direct[] = {{"a@x", "a<b"}, {"a@x", "a>b"}, {"a@x", "\xe9<"}};
  const char* directLines[] = {"To: \"a<b\"<a@x>", "To: \"a>b\"<a@x>", "To: =?windows-1252?B?6Tw=?=<a@x>"};
  std::vector<std::pair<std::function<void(COutgoingMessage&, RecipientKind)>, const char*>> cases;
  for (const Row& r : rows)
    cases.emplace_back([r](COutgoingMessage& m, RecipientKind k) { ASSERT_EQ(m.AddRecipientList(r.list, k), 1); },
                       r.toLine);
  for (std::size_t i = 0; i < std::size(direct); ++i)
    cases.emplace_back([e = direct[i]](COutgoingMessage& m, RecipientKind k) { m.AddRecipient(e.address, e.name, k); },
                       directLines[i]);
  for (const auto& [add, toLine] : cases) {
    SCOPED_TRACE(toLine);
    COutgoingMessage m;
    m.clock = [] { return kFixedTime; };
    m.charset = "windows-1252";  // as a Western Windows host's
    add(m, RecipientKind::To);
    add(m, RecipientKind::Cc);
    const std::vector<RecipientEntry> kept = m.toList;
    m.Compose();
    const std::string cc = std::string("Cc: ") + (toLine + 4);
    EXPECT_EQ(HeaderOf(m), "From: \r\n" + std::string(toLine) + "\r\n" + cc +
                            "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=windows-1252\r\n"
                            "Content-Transfer-Encoding: 8bit\r\n" +
                            FixedDateLine() + "Subject: \r\nX-Mailer: Brisvel\r\n\r\n");
    EXPECT_EQ(m.toList, kept);  // the envelope's addresses and the names stay as parsed
  }
}

// Header lines a reader or a server would choke on: RFC 5322 allows 998
// octets a line and asks for 78, and a raw ESC, BEL or BS reaches the
// reader's terminal. Each row: the hostile Subject and list, and the
// Subject and To fields as they go (folds as "\r\n"); "" leaves a field
// to the checks every row gets: no line over 998 octets, none over 78 but
// a lone word's, no control byte but tab, and every value read back whole.
TEST(OutgoingMessage, LongAndControlTextIsFoldedOrEncoded) {
  SetZone("UTC0");
  std::string words = "word";
  for (int i = 0; i < 19; ++i) words += " word";
  std::string longList;
  for (int i = 0; i < 40; ++i) longList += (i ? ";Recipient " : "Recipient ") + std::to_string(i) + " <r" + std::to_string(i) + "@example.org>";
  struct Row {
    const char* label;
    std::string subject, to;
    std::string subjectField, toField;
    bool plainNames = true;  // the To field holds no encoded words
  };
  const Row rows[] = {
      {"a plain Subject of many words folds before a blank", words, "a@x",
       "Subject: word" + [] { std::string w; for (int i = 0; i < 13; ++i) w += " word"; return w; }() + "\r\n" +
           [] { std::string w; for (int i = 0; i < 6; ++i) w += " word"; return w; }(),
       "To: <a@x>"},
      {"a word too long for 78 stands on a line of its own", "Re: " + std::string(100, 'x'), "a@x",
       "Subject: Re:\r\n " + std::string(100, 'x'), ""},
      {"a word too long for any line goes as encoded words", std::string(5000, 'a'), "a@x", "", ""},
      {"ESC, BEL and BS are encoded", "Alert\x1b[31m red\x07\x08", "a@x",
       "Subject: =?utf-8?Q?Alert=1B=5B31m_red=07=08?=", ""},
      {"a tab stays as it is", "a\tb", "a@x", "Subject: a\tb", ""},
      {"a control byte in a name is encoded", "s", "Ann\x1b[0m <a@x>", "", "To: =?utf-8?Q?Ann=1B=5B0m?= <a@x>", false},
      {"a control byte in an address is left out of the header", "s", "Ann <a\x07@x>", "", "To: Ann <a@x>"},
      {"a long list folds between its entries", "s", longList, "", ""},
      {"a name too long for any line goes as encoded words", "s", std::string(3000, 'n') + " <a@x>", "", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    COutgoingMessage m;
    m.clock = [] { return kFixedTime; };
    m.from = "host@x";
    m.subject = row.subject;
    ASSERT_EQ(m.AddRecipientList(row.to, RecipientKind::To), 1);
    m.Compose();
    // The fields, folds kept.
    std::vector<std::string> fields;
    for (std::size_t at = 0; at + 2 < m.header.size();) {
      const std::size_t end = m.header.find("\r\n", at);
      const std::string line = m.header.substr(at, end - at);
      EXPECT_LE(line.size(), kHeaderLineMost);
      if (line.size() > kHeaderLineLimit) {
        EXPECT_EQ(line.find_first_of(" \t", 1), std::string::npos) << "a line over 78 that could fold: " << line;
      }
      for (char c : line) EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) << line;
      if (line[0] == ' ' || line[0] == '\t')
        fields.back() += "\r\n" + line;
      else
        fields.push_back(line);
      at = end + 2;
    }
    ASSERT_EQ(fields.size(), 10u);
    const std::string& subject = fields[8];
    const std::string& to = fields[1];
    if (!row.subjectField.empty()) {
      EXPECT_EQ(subject, row.subjectField);
    }
    if (!row.toField.empty()) {
      EXPECT_EQ(to, row.toField);
    }
    EXPECT_EQ(DecodeHeaderValue(subject.substr(9)), row.subject);
    // Each entry back, after the fold's blank where there is one.
    std::string expectedTo;
    for (const RecipientEntry& e : m.toList) {
      std::string address;
      for (char c : e.address)
        if (static_cast<unsigned char>(c) >= 0x20) address += c;
      expectedTo += (expectedTo.empty() ? "" : ",") + e.name + "<" + address + ">";
    }
    // Folds between entries bring a blank of their own (no name here
    // starts with one); encoded names are read by DecodeHeaderValue above.
    if (row.plainNames) {
      std::string readTo = to.substr(4);
      for (std::size_t fold; (fold = readTo.find("\r\n ")) != std::string::npos;) readTo.erase(fold, 3);
      EXPECT_EQ(readTo, expectedTo);
    }
  }
}

TEST(OutgoingMessage, RecipientAccessAndBounds) {
  COutgoingMessage m;
  EXPECT_EQ(m.AddRecipient("t@x", "T", RecipientKind::To), 1);
  EXPECT_EQ(m.AddRecipient("c@x", "", RecipientKind::Cc), 1);
  EXPECT_EQ(m.AddRecipient("b@x", "", RecipientKind::Bcc), 1);
  EXPECT_EQ(m.AddRecipient("n@x", "", static_cast<RecipientKind>(3)), 1);  // adds nothing
  EXPECT_EQ(m.AddRecipientList("q@x", static_cast<RecipientKind>(-1)), 1);
  EXPECT_EQ(m.AddRecipientList(static_cast<const char*>(nullptr), RecipientKind::Bcc), 1);

  struct Row { int index; RecipientKind kind; int result; const char* address; const char* name; };
  const Row rows[] = {
      {0, RecipientKind::To, 1, "t@x", "T"},
      {0, RecipientKind::Cc, 1, "c@x", ""},
      {1, RecipientKind::Bcc, 1, "", ""},  // from the null list
      {-1, RecipientKind::To, 0, "keep", "me"},
      {1, RecipientKind::To, 0, "keep", "me"},  // index == count
      {0, static_cast<RecipientKind>(3), 0, "keep", "me"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.index);
    std::string address = "keep", name = "me";
    EXPECT_EQ(m.GetRecipient(address, name, r.index, r.kind), r.result);
    EXPECT_EQ(address, r.address);
    EXPECT_EQ(name, r.name);
  }
  EXPECT_EQ(m.GetRecipientCount(RecipientKind::To), 1);
  EXPECT_EQ(m.GetRecipientCount(RecipientKind::Cc), 1);
  EXPECT_EQ(m.GetRecipientCount(RecipientKind::Bcc), 2);
  EXPECT_EQ(m.GetRecipientCount(static_cast<RecipientKind>(3)), 0);
  EXPECT_EQ(m.mailerName, "Brisvel");

  m.mailerName = "Bris\r\nvel";  // every value loses its CR and LF, the mailer name too
  m.Compose();
  EXPECT_NE(m.header.find("\r\nX-Mailer: Brisvel\r\n\r\n"), std::string::npos) << m.header;
}

// Compose runs the steps through the virtual slots, in order.
TEST(OutgoingMessage, ComposeCallsTheVirtualSteps) {
  struct Traced : COutgoingMessage {
    std::string trace;
    void BeginHeader() override { trace += "B"; COutgoingMessage::BeginHeader(); }
    void BuildHeader() override { trace += "H"; }
    void FinishHeader() override { trace += "F"; COutgoingMessage::FinishHeader(); }
    void FinishBody() override { trace += "Y"; }
    void AddHeaderLine(std::string_view line) override { trace += "L"; COutgoingMessage::AddHeaderLine(line); }
  } m;
  m.header = "old";
  m.body = "body";
  m.Compose();
  EXPECT_EQ(m.trace, "BHFY");
  EXPECT_EQ(m.header, "\r\n");
  EXPECT_EQ(m.body, "body");  // composing never touches (or copies) the body
}

// Sets a German locale for the whole process and returns its name: an
// installed one, else one built with localedef into the build folder; null
// when neither works (the rows then run in the C locale only).
const char* UseGermanLocale() {
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "de_DE@euro"})
    if (std::setlocale(LC_ALL, name) != nullptr) return name;
  const std::string dir = std::string(ZELMAIL_BUILD_DIR) + "/test-locales";
  const std::string command = "mkdir -p '" + dir + "' && { [ -d '" + dir +
                              "/de_DE.UTF-8' ] || localedef -i de_DE -f UTF-8 '" + dir +
                              "/de_DE.UTF-8'; } >/dev/null 2>&1";
  (void)std::system(command.c_str());  // localedef may warn and still build it
  ::setenv("LOCPATH", dir.c_str(), 1);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) return "de_DE.UTF-8";
  return nullptr;
}

// "Www, DD Mmm YYYY hh:mm:ss +0000": '9' a digit, '?' part of an English name.
bool HasDateShape(const std::string& date) {
  const std::string shape = "???, 99 ??? 9999 99:99:99 +0000";
  if (date.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '?') continue;
    if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(date[i])) : date[i] != shape[i]) return false;
  }
  const std::string days = "Sun Mon Tue Wed Thu Fri Sat", months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
  return days.find(date.substr(0, 3)) % 4 == 0 && months.find(date.substr(8, 3)) % 4 == 0;
}

TEST(OutgoingMessage, DateLineIsEnglishPosixFormatUnderAnyLocale) {
  struct Row { const char* tz; std::int64_t t; const char* date; };
  const Row rows[] = {
      {"UTC0", kFixedTime, "Fri, 13 Feb 2009 23:31:30 +0000"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kFixedTime, "Sat, 14 Feb 2009 00:31:30 +0100"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1215000000, "Wed, 02 Jul 2008 14:00:00 +0200"},
      {"EST5", 946684800, "Fri, 31 Dec 1999 19:00:00 -0500"},
  };
  const char* german = UseGermanLocale();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.tz);
    SetZone(r.tz);
    EXPECT_EQ(FormatMailDate(r.t), r.date);
  }
  if (german != nullptr) {
    char probe[64];
    std::tm feb{};
    feb.tm_mon = 2;  // März
    std::strftime(probe, sizeof probe, "%b", &feb);
    EXPECT_STRNE(probe, "Mar") << "the locale " << german << " did not take effect";
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), german);  // left as the test set it
  }

  // The header's Date line, now, has the format.
  SetZone("UTC0");
  COutgoingMessage m;
  m.Compose();
  const std::size_t at = m.header.find("\r\nDate: ");
  ASSERT_NE(at, std::string::npos) << m.header;
  const std::string date = m.header.substr(at + 8, m.header.find("\r\n", at + 2) - at - 8);
  EXPECT_TRUE(HasDateShape(date)) << date;
  std::setlocale(LC_ALL, "C");
  if (german == nullptr) GTEST_SKIP() << "no German locale on this host: the rows ran in the C locale only";
}

}  // namespace
}  // namespace zel
