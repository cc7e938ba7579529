#include "smtp/outgoing_message.h"

#include <cstdio>

#include "platform/system.h"

namespace zel {

std::string WithoutLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') out.push_back(c);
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
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %02d %02d:%02d:%02d ", day, t.day, month,
                ((t.year % 100) + 100) % 100, t.hour, t.minute, t.second);
  return text + WithoutLineBreaks(t.zoneName);
}

namespace {

void AppendEntries(std::string& line, const std::vector<RecipientEntry>& entries) {
  bool first = true;
  for (const RecipientEntry& e : entries) {
    if (!first) line += ',';
    first = false;
    line += WithoutLineBreaks(e.name);
    line += '<';
    line += WithoutLineBreaks(e.address);
    line += '>';
  }
}

}  // namespace

void COutgoingMessage::BeginHeader() { header.clear(); }

void COutgoingMessage::AddHeaderLine(std::string_view line) {
  header.append(line);
  header.append("\r\n");
}

void COutgoingMessage::FinishHeader() { header.append("\r\n"); }

void COutgoingMessage::FinishBody() {}

void COutgoingMessage::BuildHeader() {
  AddHeaderLine("From: " + WithoutLineBreaks(from));

  std::string to = "To: ";
  AppendEntries(to, toList);
  AddHeaderLine(to);

  std::string cc = "Cc: ";
  AppendEntries(cc, ccList);
  AddHeaderLine(cc);

  AddHeaderLine("Content-Type: text/plain; charset=windows-" +
                WithoutLineBreaks(platform::DefaultAnsiCodePage()));
  AddHeaderLine("Content-Transfer-Encoding: 8bit");

  dateTime = clock ? clock() : platform::CurrentTimeSeconds();
  AddHeaderLine("Date: " + FormatMailDate(*dateTime));

  AddHeaderLine("Subject: " + WithoutLineBreaks(subject));
  AddHeaderLine("X-Mailer: " + WithoutLineBreaks(mailerName));
}

void COutgoingMessage::Compose() {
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
  return nullptr;
}

const std::vector<RecipientEntry>* COutgoingMessage::List(RecipientKind kind) const {
  return const_cast<COutgoingMessage*>(this)->MutableList(kind);
}

int COutgoingMessage::AddRecipient(std::string address, std::string name, RecipientKind kind) {
  if (auto* list = MutableList(kind)) list->push_back({std::move(address), std::move(name)});
  return 1;
}

int COutgoingMessage::AddRecipientList(const char* list, RecipientKind kind) {
  return AddRecipientList(list != nullptr ? std::string_view(list) : std::string_view(), kind);
}

int COutgoingMessage::AddRecipientList(std::string_view list, RecipientKind kind) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = list.find(';', start);
    const bool last = end == std::string_view::npos;
    if (last) end = list.size();
    const std::string_view entry = list.substr(start, end - start);

    const std::size_t open = entry.find('<');
    if (open == std::string_view::npos) {
      AddRecipient(std::string(entry), std::string(), kind);
    } else {
      const std::size_t close = entry.find('>');
      if (close == std::string_view::npos || close < open) return 0;
      AddRecipient(std::string(entry.substr(open + 1, close - open - 1)),
                   std::string(entry.substr(0, open)), kind);
    }
    if (last) return 1;
    start = end + 1;
  }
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
