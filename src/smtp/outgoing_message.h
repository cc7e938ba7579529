// SPDX-License-Identifier: MIT
// One mail for the SMTP transport: sender, subject, body, three
// recipient lists, and the composed header. Made fresh for every job by the
// SMTP delivery and used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

// Which recipient list; other values are accepted and select none.
enum class RecipientKind : std::int32_t { To = 0, Cc = 1, Bcc = 2 };

struct RecipientEntry {
  std::string address;
  std::string name;  // empty when none was given
  bool operator==(const RecipientEntry&) const = default;
};

// `text` without any carriage return or line feed; every value put into a
// header line or an SMTP command line goes through it.
std::string WithoutLineBreaks(std::string_view text);

// "Date: " value for `seconds` since the epoch: local time (platform
// layer) as "%a, %d %b %Y %H:%M:%S %z" renders it in the POSIX locale,
// e.g. "Tue, 22 Dec 2026 15:09:40 +0100"; the zone is the numeric offset in
// force at that moment, daylight saving included, and the names are
// English whatever locale the process has set.
std::string FormatMailDate(std::int64_t seconds);

class COutgoingMessage {
 public:
  COutgoingMessage() = default;
  virtual ~COutgoingMessage() = default;
  COutgoingMessage(const COutgoingMessage&) = delete;
  COutgoingMessage& operator=(const COutgoingMessage&) = delete;

  // Header composition, in this order of virtual slots. Compose() calls
  // BeginHeader, BuildHeader, FinishHeader, FinishBody through these.
  // BuildHeader writes a To or Cc name that holds more than atext and
  // spaces as a quoted string, its outer spaces left outside; a Subject or
  // name with 8-bit bytes as encoded words in `charset` (encoded_words.h).
  virtual void BuildHeader();
  // The final-"\r\n" rule of the body, and the quoted-printable form of
  // a body that BuildHeader declared so, are applied by the body escaper
  // (smtp/body_escaper.h) while it streams, so that composing never copies
  // a large body, nor takes long before a stop can be seen: FinishBody
  // leaves `body` as it is.
  virtual void FinishBody();
  virtual void FinishHeader();  // appends "\r\n": the empty line
  virtual void BeginHeader();   // empties `header`
  virtual void AddHeaderLine(std::string_view line);  // appends line + "\r\n"

  void Compose();

  // 1 always; a kind other than To, Cc, Bcc adds nothing.
  int AddRecipient(std::string address, std::string name, RecipientKind kind);
  // Splits at ";" (and the end), but not at one inside a quoted string
  // (SplitRecipientList): "address" or "name<address>", nothing trimmed,
  // empty entries kept. 0 at the first malformed entry ("<"
  // without ">", or the first ">" before the "<"); the entries before it
  // stay. A null list is taken as empty.
  int AddRecipientList(std::string_view list, RecipientKind kind);
  int AddRecipientList(const char* list, RecipientKind kind);
  // 1 with copies of the entry; 0, out values untouched, for a bad kind or
  // an index outside 0 .. count - 1.
  int GetRecipient(std::string& address, std::string& name, int index, RecipientKind kind) const;
  int GetRecipientCount(RecipientKind kind) const;  // 0 for a bad kind

  // The list of `kind`, or null for a bad kind.
  const std::vector<RecipientEntry>* List(RecipientKind kind) const;

  std::string from;
  std::string subject;
  std::string mailerName = "Brisvel";
  // What follows "charset=" in Content-Type, and the encoded words'
  // charset; empty means the platform's (platform::DefaultMailCharset).
  std::string charset;
  // The helo_name setting, which names the Message-ID's domain when set.
  std::string heloName;
  std::string header;
  std::optional<std::int64_t> dateTime;  // seconds since the epoch; set by BuildHeader
  // The Message-ID without its <>; BuildHeader makes one when it is empty
  // and keeps it here, so a mail composed again keeps its identity.
  std::string messageId;
  // Set by BuildHeader: the body holds a line over 998 octets and goes
  // quoted-printable (the escaper encodes it); otherwise it goes as 8bit.
  bool quotedPrintable = false;
  std::string body;  // assign by move from the job: body = std::move(job.body)
  std::vector<RecipientEntry> toList;
  std::vector<RecipientEntry> ccList;
  std::vector<RecipientEntry> bccList;

  // Where BuildHeader takes "now" from; empty means the system clock. Tests
  // set it to fix the Date line.
  std::function<std::int64_t()> clock;

 private:
  std::vector<RecipientEntry>* MutableList(RecipientKind kind);
};

}  // namespace zel
