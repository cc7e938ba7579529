// How one delivery ended, as the transport tells the worker: whether the
// mail went, the step at which it stopped and what the server (or the MAPI
// library) answered there. Made by the transport on the worker thread.
#pragma once

#include <string>
#include <vector>

namespace zel {

// The steps of a delivery, in the order a session meets them.
enum class DeliveryStep {
  None,  // nothing failed
  Settings,  // a security setting was refused: nothing was sent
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

struct RefusedRecipient {
  std::string address;
  std::string reply;  // the server's reply, as received
};

struct DeliveryOutcome {
  bool sent = false;
  DeliveryStep failedStep = DeliveryStep::None;
  // The server's reply at the failed step, or the failure's own text when
  // no reply came (a closed port, silence, a MAPI result code).
  std::string reply;
  // Recipients the server refused, while the mail went on for the others.
  std::vector<RefusedRecipient> refused;
  // The header as it was composed for the wire; empty when the delivery
  // stopped before composing.
  std::string header;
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

}  // namespace zel
