// SPDX-License-Identifier: MIT
// How one delivery ended, as the transport tells the worker: whether the
// mail went, the step at which it stopped, what the server (or the MAPI
// library) answered there, and whether trying again can help. Made by the
// transport on the worker thread.
#pragma once

#include <string>
#include <vector>

namespace zel {

// The steps of a delivery, in the order a session meets them.
enum class DeliveryStep {
  None,  // nothing failed
  Settings,  // the library's settings were refused: nothing was sent
  Connect,
  Tls,  // the handshake, right after connecting or after STARTTLS
  Greeting,
  Helo,
  Ehlo,
  StartTls,
  Token,  // getting the OAuth access token that AUTH signs in with
  Auth,
  Size,  // the mail is larger than the server's SIZE
  Mail,
  Rcpt,
  Data,
  Dot,  // the server's answer to the mail text
  MapiInitialize,
  MapiLogon,
  MapiSend,
};

// The step's name as the log writes it.
const char* StepName(DeliveryStep step);

// What a failure says of the next try, decided where the failure is found
// (the reply reader, the socket and TLS paths, the session's own refusals,
// the MAPI results), never guessed later from the words of a reply.
enum class FailureClass {
  None,       // nothing failed
  Transient,  // a 4xx, no answer, a connection refused, reset or timed out
  Permanent,  // a 5xx, or a refusal on this side that holds until the settings change
  Unknown,    // lost after the final "." and before its answer: the server may have the mail
};

// "transient", "permanent", "unknown" (and "none"), as the log writes it.
const char* ClassName(FailureClass failureClass);
// The class a server's reply code calls for: its first digit decides.
FailureClass ClassOfReplyCode(int code);

// The session option a failure comes from, so that the report can name
// where it was set; the session itself speaks only of what went wrong.
enum class FaultyOption {
  None,
  Security,     // credentials, and no TLS to send them over
  CaFile,       // the roots to trust cannot be read
  Fingerprint,  // the pin is no SHA-256 fingerprint
};

// The usual mistake a failure points to, found where the failure is:
// the report turns it into what to change (the log's hint=).
enum class SettingsHint {
  None,
  ImplicitTls,   // the server speaks TLS from its first byte (port 465)
  StartTls,      // the server wants STARTTLS before it takes mail
  TrustedRoots,  // the server's certificate leads to no root trusted here
};

struct RefusedRecipient {
  std::string address;
  std::string reply;  // the server's reply, as received
  FailureClass failureClass = FailureClass::Transient;
  std::string dsn;    // the enhanced status code of the reply ("5.1.1"), empty when it had none
  DeliveryStep step = DeliveryStep::Rcpt;  // MapiSend when the MAPI library refused it
};

struct DeliveryOutcome {
  bool sent = false;
  DeliveryStep failedStep = DeliveryStep::None;
  // The server's reply at the failed step, or the failure's own text when
  // no reply came (a closed port, silence, a MAPI result code).
  std::string reply;
  // None when sent; else whether another try may succeed.
  FailureClass failureClass = FailureClass::None;
  std::string dsn;  // the enhanced status code of `reply`, empty when it had none
  FaultyOption faultyOption = FaultyOption::None;
  SettingsHint hint = SettingsHint::None;
  // Recipients the server refused, while the mail went on for the others.
  std::vector<RefusedRecipient> refused;
  // The header as it was composed for the wire; empty when the delivery
  // stopped before composing.
  std::string header;
  // The header says quoted-printable: the body went encoded.
  bool quotedPrintable = false;
  // SMTP only, once connected: "plain", "starttls TLSv1.3" or "tls
  // TLSv1.2", and the AUTH mechanism used, if any.
  std::string security;
  std::string authMechanism;
  // With an OAuth mechanism: how the token was had ("refresh",
  // "client-credentials", "command", "cached"), and the server's error
  // challenge, as words, when it refused the token.
  std::string tokenOrigin;
  std::string oauthError;
  std::string tokenNote;  // a problem beside a good token (its cache file not written)
  // What an administrator needs beside `reply` to act on a failure, when
  // that does not say it: each address tried and the system's reason, "the
  // server closed the connection", "every recipient was refused", "cut
  // off by MAIL_Done". Empty when the reply says it all.
  std::string detail;
  // SMTP only: the address connected to ("192.0.2.1:25"), and for a mail
  // that went, the server's answer to it (which often names its queue id).
  std::string address;
  std::string finalReply;
  // SMTP only: the mail went over a connection kept from an earlier mail
  // (smtp_reuse).
  bool reusedConnection = false;
};

inline const char* StepName(DeliveryStep step) {
  switch (step) {
    case DeliveryStep::None: return "none";
    case DeliveryStep::Settings: return "settings";
    case DeliveryStep::Connect: return "connect";
    case DeliveryStep::Greeting: return "greeting";
    case DeliveryStep::Tls: return "TLS";
    case DeliveryStep::Helo: return "HELO";
    case DeliveryStep::Ehlo: return "EHLO";
    case DeliveryStep::StartTls: return "STARTTLS";
    case DeliveryStep::Token: return "token";
    case DeliveryStep::Auth: return "AUTH";
    case DeliveryStep::Size: return "SIZE";
    case DeliveryStep::Mail: return "MAIL";
    case DeliveryStep::Rcpt: return "RCPT";
    case DeliveryStep::Data: return "DATA";
    case DeliveryStep::Dot: return "dot";
    case DeliveryStep::MapiInitialize: return "MAPI-initialize";
    case DeliveryStep::MapiLogon: return "MAPI-logon";
    case DeliveryStep::MapiSend: return "MAPI-send";
  }
  return "unknown";
}

inline const char* ClassName(FailureClass failureClass) {
  switch (failureClass) {
    case FailureClass::None: return "none";
    case FailureClass::Transient: return "transient";
    case FailureClass::Permanent: return "permanent";
    case FailureClass::Unknown: return "unknown";
  }
  return "unknown";
}

inline FailureClass ClassOfReplyCode(int code) {
  // 4xx: the server asks for another try. Anything that is neither 4xx
  // nor 5xx is a server out of step with the dialogue, which a later
  // session may well not be.
  return code / 100 == 5 ? FailureClass::Permanent : FailureClass::Transient;
}

}  // namespace zel
