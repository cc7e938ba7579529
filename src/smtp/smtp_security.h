// SPDX-License-Identifier: MIT
// How a session secures itself and logs in, and the SMTP options that hold
// it. The defaults are the plain HELO dialogue, unchanged; everything else
// is the host's opt-in. Values copied into each session by the worker thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "smtp/token_source.h"

namespace zel {

// Which AUTH mechanism a session may use.
enum class AuthChoice {
  kAuto,         // OAUTHBEARER, then XOAUTH2, when a token source is set and offered; else the password
  kPassword,     // PLAIN or LOGIN with smtp_password, as without OAuth
  kXoauth2,      // XOAUTH2 with a token, nothing else
  kOAuthBearer,  // OAUTHBEARER (RFC 7628) with a token, nothing else
};

struct SmtpSecurity {
  enum class Mode {
    kNone,      // no TLS
    kStartTls,  // EHLO, STARTTLS (required), the handshake, EHLO again
    kTls,       // the handshake right after connecting, then EHLO
  };
  Mode mode = Mode::kNone;
  bool ehlo = false;         // EHLO without TLS too (HELO again on a 500/502)
  std::string user;          // AUTH after the secure EHLO when not empty; never without TLS
  std::string password;
  std::string caFile;        // PEM roots trusted instead of the system's
  std::string fingerprint;   // SHA-256 of the server's certificate, pinned
  AuthChoice auth = AuthChoice::kAuto;
  // Where OAuth access tokens come from; null without OAuth. Shared by the
  // copies of these settings, used by one session at a time (the worker's).
  std::shared_ptr<CTokenSource> tokens;
};

// Whether the worker keeps a connection open for the next mail to the same
// server, and for how long and how many mails. Off by default: one
// connection per mail.
struct SmtpReuse {
  bool enabled = false;                // smtp_reuse
  std::chrono::seconds idle{5};        // smtp_reuse_idle: QUIT once no mail came for this long
  unsigned maxMails = 100;             // smtp_reuse_max: QUIT after this many mails
};

// Whether mails go by BDAT (RFC 3030) where the server offers CHUNKING and
// PIPELINING, and how many of them may be in flight on one connection at
// once (with smtp_reuse; one mail at a time without it). On by default:
// only an EHLO session, which the settings ask for, can see the offer.
struct SmtpChunking {
  bool enabled = true;   // smtp_chunking
  unsigned window = 8;   // smtp_chunking_window: mails in flight, 1 to kMostWindow
  static constexpr unsigned kMostWindow = 32;
};

// How the SMTP transport introduces itself and labels the mail, from the
// settings file; empty values keep the built-in behaviour.
struct SmtpOptions {
  std::string heloName;  // HELO's argument instead of the host name
  std::string charset;   // after "charset=" instead of "windows-" and the code page
  SmtpSecurity security; // TLS and AUTH; the plain HELO dialogue by default
  SmtpReuse reuse;       // one connection per mail by default
  SmtpChunking chunking; // BDAT where offered
};

}  // namespace zel
