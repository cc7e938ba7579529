// SPDX-License-Identifier: MIT
// The one format of what a mail leaves behind: a spool entry and a dead
// letter are the same record, envelope lines and then the mail as it goes
// on the wire (CRLF line ends, not dot-stuffed); an entry adds the spool's
// lines and the mail's length. The library and zelmail-send write and read
// it through here alone, so that the two never disagree. Plain functions
// on plain values; any thread may call.
//
// The record opens with its version line, "X-ZELMail-Record: 1". A record
// without one is of the format written before it had one, and is read as
// such; a record of another version is none this code may change, and its
// reader says so (kUnknownVersion) so that the caller puts it aside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/smtp_security.h"

namespace zel {

inline constexpr unsigned kRecordVersion = 1;

// The largest mail the library keeps or sends from a record (its header
// and body as they go), and the most a record's own lines may add to it.
// A record past the sum is no record of ours: its reader refuses it
// without reading it whole.
inline constexpr std::size_t kMaxKeptMailBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxRecordLinesBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxRecordBytes = kMaxKeptMailBytes + kMaxRecordLinesBytes;

// What the spool adds to a record: where and how the mail is to go, and
// when it is tried again.
struct SpoolFields {
  std::string server;    // the server it was queued for, and every retry goes
  unsigned port = 25;
  std::string security;  // the smtp_security it was queued with: none, starttls or tls
  // SignInDigest of the sign-in it was queued with; empty in an entry
  // written before the spool recorded one.
  std::string signIn;
  std::int64_t queued = 0;  // seconds since the epoch
  std::int64_t next = 0;    // its next try
  unsigned attempts = 0;
};

struct KeptRecord {
  std::string from;                   // envelope sender, without <>
  std::vector<std::string> to;        // "Name <address>" or "<address>": those still due
  std::vector<std::string> history;   // one failure line per try, oldest first
  std::optional<SpoolFields> spool;   // set for a spool entry, not for a dead letter
  std::string header;                 // as composed, ending in its empty line
  std::string body;                   // CRLF line ends, not dot-stuffed
};

enum class RecordRead {
  kRead,
  kBroken,          // not a whole record: a field missing or wrong, the mail cut short
  kUnknownVersion,  // a version this code does not know: to be put aside, untouched
};

// The text of `record`, its version line first. The body gets CRLF line
// ends and a final CRLF.
std::string RecordText(const KeptRecord& record);
// Reads `text` into `record`; `why` says what is wrong when it is not kRead.
RecordRead ReadRecord(std::string_view text, KeptRecord& record, std::string& why);

// The address inside a recipient entry's last <>, the entry itself when it
// has none.
std::string EntryAddress(std::string_view entry);
// "<a>,<b>": the addresses of recipient entries, as a log line lists them.
std::string AddressList(const std::vector<std::string>& entries);
// `body` with every line end a CRLF and a CRLF at its end, as a record
// holds it.
std::string CrlfBody(std::string_view body);

// The smtp_security word of `mode`.
const char* SecurityWord(SmtpSecurity::Mode mode);
// Whether sending a mail queued with security `queued` through a session
// with security `now` would give it less protection than it was queued
// with: a mail queued over TLS (either way) never goes in plain text.
bool IsDowngrade(std::string_view queued, std::string_view now);

// Which sign-in a mail was queued with, as a spool entry records it: a
// digest of the user name, the mechanism and the token source's words.
// None of them is a secret, and a digest keeps even them out of the file;
// it serves to tell one sign-in from another, nothing more. "none" when
// all are empty.
std::string SignInDigest(std::string_view user, std::string_view mechanism, std::string_view tokenSource);

}  // namespace zel
