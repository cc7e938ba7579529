// SPDX-License-Identifier: MIT

#include "smtp/outgoing_message.h"

#include <cstring>

#include "platform/system.h"
#include "smtp/display_name.h"
#include "smtp/encoded_words.h"
#include "smtp/message_id.h"
#include "smtp/quoted_printable.h"
#include "smtp/recipient_list.h"

namespace zel {

namespace {
// Declared ahead of its definition because WithoutLineBreaks, just below, calls it; both unnamed
// namespaces in this file are the same one.
void AppendClean(std::string& out, std::string_view value);
}  // namespace

std::string WithoutLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendClean(out, text);
  return out;
}

std::string FormatMailDate(std::int64_t seconds) {
  // The POSIX locale's names, whatever locale the process has: strftime
  // would follow LC_TIME.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  platform::LocalTime t;
  if (!platform::ToLocalTime(seconds, t)) {
    t = platform::LocalTime{};  // 1 Jan 1970, as a last resort
  }
  const char* day = t.weekday >= 0 && t.weekday < 7 ? kDays[t.weekday] : "???";
  const char* month = t.month >= 0 && t.month < 12 ? kMonths[t.month] : "???";
  // The digits by hand: two snprintf calls took a fifth of a header's time.
  char text[40];
  char* at = text;
  const auto put = [&at](const char* part, std::size_t size) {
    std::memcpy(at, part, size);
    at += size;
  };
  const auto twoDigits = [&at](int value) {
    value %= 100;
    *at++ = static_cast<char>('0' + value / 10);
    *at++ = static_cast<char>('0' + value % 10);
  };
  put(day, 3);
  put(", ", 2);
  twoDigits(t.day);
  put(" ", 1);
  put(month, 3);
  put(" ", 1);
  // The four-digit year: RFC 5322 lists two digits as obsolete syntax that
  // must not be generated, and filters score it.
  const int year = t.year < 0 ? 0 : t.year % 10000;
  twoDigits(year / 100);
  twoDigits(year);
  put(" ", 1);
  twoDigits(t.hour);
  put(":", 1);
  twoDigits(t.minute);
  put(":", 1);
  twoDigits(t.second);
  // The zone as RFC 5322 wants it: a zone's name ("IST", "W. Europe
  // Standard Time") means nothing certain to a mail reader.
  const int offsetMinutes = t.utcOffsetSeconds / 60;
  const int magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  put(offsetMinutes < 0 ? " -" : " +", 2);
  twoDigits(magnitude / 60);
  twoDigits(magnitude % 60);
  return std::string(text, static_cast<std::size_t>(at - text));
}

namespace {

// Appends `value` without its CR and LF bytes. Header values are short: a
// plain loop beats find_first_of, which calls memchr for every byte.
void AppendClean(std::string& out, std::string_view value) {
  const char* p = value.data();
  const char* const end = p + value.size();
  // Each turn copies one run free of breaks, then skips the breaks after it. Nothing takes their
  // place: "a\r\nb" becomes "ab".
  while (p < end) {
    const char* run = p;
    while (p < end && *p != '\r' && *p != '\n') ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    while (p < end && (*p == '\r' || *p == '\n')) ++p;
  }
}

// Appends `address` without its control bytes: it names a recipient or a
// sender that the envelope refuses (envelope_address.h), and its copy in
// the header must not reach a reader's terminal raw.
void AppendAddress(std::string& out, std::string_view address) {
  for (char ch : address) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) out += ch;
  }
}

void AppendEntries(std::string& line, const std::vector<RecipientEntry>& entries,
                   std::string_view charset) {
  bool first = true;
  std::string name, address, entry;
  for (const RecipientEntry& e : entries) {
    if (!first) line += ',';
    name.clear();
    AppendClean(name, e.name);
    // clear and a char rather than assign("<"): GCC 12 at -O3 misreads
    // assign's copy as overlapping (-Wrestrict).
    address.clear();
    address += '<';
    AppendAddress(address, e.address);
    address += '>';
    // The entry is laid out after the line's last physical line alone, on
    // which its own folds depend; one that would take that line past
    // kHeaderLineLimit starts a line of its own, so that a long list is
    // folded between its entries (a blank before an entry means nothing).
    const std::size_t column = LastLineLength(line);
    entry.assign(line, line.size() - column, column);
    AppendDisplayName(entry, name, charset, address);
    const std::size_t fold = entry.find("\r\n");
    const std::size_t firstLine = fold == std::string::npos ? entry.size() : fold;
    if (!first && firstLine > kHeaderLineLimit) {
      // The fold's blank is the entry's own where it starts with one.
      const char lead = entry[column];
      line += lead == ' ' || lead == '\t' ? "\r\n" : "\r\n ";
      AppendDisplayName(line, name, charset, address);
    } else {
      line.append(entry, column);
    }
    first = false;
  }
}

}  // namespace

void COutgoingMessage::BeginHeader() {
  header.clear();
  // Only an estimate that saves reallocations; a longer header still grows. Bcc is not counted
  // because BuildHeader writes no line for it.
  header.reserve(256 + from.size() + subject.size() + 48 * (toList.size() + ccList.size()));
}

// The line goes in as given, so a caller must have stripped CR and LF from its values first, as
// BuildHeader does with AppendClean.
void COutgoingMessage::AddHeaderLine(std::string_view line) {
  header.append(line);
  header.append("\r\n");
}

void COutgoingMessage::FinishHeader() { header.append("\r\n"); }

void COutgoingMessage::FinishBody() {}

void COutgoingMessage::BuildHeader() {
  std::string line;  // one buffer for every line
  line.reserve(128);
  const auto put = [&](std::string_view name, std::string_view value) {
    line.assign(name);
    AppendClean(line, value);
    AddHeaderLine(line);
  };
  const std::string mailCharset = charset.empty() ? platform::DefaultMailCharset() : charset;
  line.assign("From: ");
  AppendAddress(line, from);
  AddHeaderLine(line);

  line.assign("To: ");
  AppendEntries(line, toList, mailCharset);
  AddHeaderLine(line);

  line.assign("Cc: ");
  AppendEntries(line, ccList, mailCharset);
  AddHeaderLine(line);

  // RFC 2045: Content-Type and Content-Transfer-Encoding mean nothing
  // without it.
  AddHeaderLine("MIME-Version: 1.0");
  put("Content-Type: text/plain; charset=", mailCharset);
  quotedPrintable = HasOverlongLine(body);
  AddHeaderLine(quotedPrintable ? "Content-Transfer-Encoding: quoted-printable"
                                : "Content-Transfer-Encoding: 8bit");

  dateTime = clock ? clock() : platform::CurrentTimeSeconds();
  put("Date: ", FormatMailDate(*dateTime));
  if (messageId.empty()) {
    // The host name is asked for only where helo_name does not give the domain.
    const std::string host = IsDotAtom(heloName) ? std::string() : platform::LocalHostName(*dateTime);
    messageId = NewMessageId(*dateTime, MessageIdDomain(heloName, host, EnvelopeSender(from)));
  }
  line.assign("Message-ID: <");
  AppendClean(line, messageId);
  line += '>';
  AddHeaderLine(line);

  std::string cleanSubject;
  AppendClean(cleanSubject, subject);
  line.assign("Subject: ");
  AppendUnstructured(line, cleanSubject, mailCharset);
  AddHeaderLine(line);
  put("X-Mailer: ", mailerName);
}

void COutgoingMessage::Compose() {
  // Emptying the header first lets the same mail be composed again without the old lines staying
  // in front. The date is then taken anew.
  BeginHeader();
  BuildHeader();
  FinishHeader();
  FinishBody();
}

std::vector<RecipientEntry>* COutgoingMessage::MutableList(RecipientKind kind) {
  switch (kind) {
    case RecipientKind::To: return &toList;
    case RecipientKind::Cc: return &ccList;
    case RecipientKind::Bcc: return &bccList;
  }
  // Reached when an integer outside the enumerators was cast to RecipientKind; callers have to
  // test for null.
  return nullptr;
}

const std::vector<RecipientEntry>* COutgoingMessage::List(RecipientKind kind) const {
  // The cast is sound because MutableList only picks an address and changes nothing, and the
  // result is const again on return.
  return const_cast<COutgoingMessage*>(this)->MutableList(kind);
}

int COutgoingMessage::AddRecipient(std::string address, std::string name, RecipientKind kind) {
  if (auto* list = MutableList(kind)) list->push_back({std::move(address), std::move(name)});
  return 1;
}

int COutgoingMessage::AddRecipientList(const char* list, RecipientKind kind) {
  // Building a string_view from a null pointer is undefined, so null is replaced here.
  return AddRecipientList(list != nullptr ? std::string_view(list) : std::string_view(), kind);
}

int COutgoingMessage::AddRecipientList(std::string_view list, RecipientKind kind) {
  for (const ListPiece& piece : SplitRecipientList(list, false)) {
    std::string address, name;
    if (!ParseRecipientEntry(piece.text, address, name)) return 0;
    AddRecipient(std::move(address), std::move(name), kind);
  }
  return 1;
}

int COutgoingMessage::GetRecipient(std::string& address, std::string& name, int index,
                                   RecipientKind kind) const {
  const auto* list = List(kind);
  if (list == nullptr || index < 0 || static_cast<std::size_t>(index) >= list->size()) return 0;
  const RecipientEntry& e = (*list)[static_cast<std::size_t>(index)];
  address = e.address;
  name = e.name;
  return 1;
}

int COutgoingMessage::GetRecipientCount(RecipientKind kind) const {
  const auto* list = List(kind);
  return list != nullptr ? static_cast<int>(list->size()) : 0;
}

}  // namespace zel
