// SPDX-License-Identifier: MIT

#include "library/delivery_line.h"

#include "library/delivery_log.h"

namespace zel {

// Builds the text of delivery log lines out of a DeliveryOutcome, and writes nothing itself.
// SmtpDestination's result feeds SmtpWhere, whose result is the `where` of RefusedLine and
// DeliveryLine; what RecipientsAndFailure returns can open the `words` of DeliveryLine. Optional
// pieces bring their own leading space, so they join without separators. A colon in the server
// name marks an IPv6 address: "::1" with port 25 gives "[::1]:25".
std::string SmtpDestination(const std::string& server, unsigned port) {
  std::string text = server.find(':') != std::string::npos ? "[" + server + "]" : server;
  text += ':';
  text += std::to_string(port);
  return text;
}

// The angle brackets go on before Field, so an empty sender still shows, as from=<>.
std::string SmtpWhere(const std::string& destination, const std::string& from) {
  std::string text = "mode=smtp server=";
  text += Field(destination);
  text += " from=";
  text += Field("<" + from + ">");
  return text;
}

std::string RefusedLine(std::string_view where, const RefusedRecipient& refused) {
  std::string line = "refused ";
  line.append(where).append(" ").append(RefusedWords(refused));
  return line;
}

std::string RecipientsAndFailure(const DeliveryOutcome& outcome, const std::string& addresses) {
  std::string words = " to=";
  words += Field(addresses);
  if (!outcome.sent) words.append(" ").append(FailureWords(outcome));
  return words;
}

// `words` is joined with no space between, so it must begin with one, as the text from
// RecipientsAndFailure does.
std::string DeliveryLine(const DeliveryOutcome& outcome, std::string_view where, std::string_view words,
                         std::chrono::milliseconds took) {
  std::string line = outcome.sent ? "sent" : "failed";
  if (!where.empty()) line.append(" ").append(where);
  line.append(words);
  // The facts beside the reply, and for a mail that went the server's
  // answer to it, which names its queue id.
  if (!outcome.sent && !outcome.detail.empty()) line += " why=" + Quoted(outcome.detail);
  // Only for a sent mail: a failed one already has its reply in the failure words.
  if (outcome.sent && !outcome.finalReply.empty()) line += " reply=" + Quoted(outcome.finalReply);
  if (!outcome.address.empty()) line += " address=" + Field(outcome.address);
  if (outcome.reusedConnection) line += " conn=reused";
  // Never the password, nor the bytes of the AUTH exchange: only how.
  if (!outcome.security.empty()) line += " security=" + Quoted(outcome.security);
  // Appended as it stands, so the value must hold no spaces or quotes.
  if (!outcome.authMechanism.empty()) line += " auth=" + outcome.authMechanism;
  if (!outcome.tokenOrigin.empty()) line += " token=" + outcome.tokenOrigin;
  if (!outcome.oauthError.empty()) line += " oauth_error=" + Quoted(outcome.oauthError);
  if (!outcome.tokenNote.empty()) line += " token_note=" + Quoted(outcome.tokenNote);
  // What to change, for the usual mistakes (HintText).
  if (const std::string hint = HintText(outcome); !hint.empty()) line += " hint=" + Quoted(hint);
  line += " seconds=" + SecondsText(took);
  return line;
}

// Empty for a sent mail, since HintText has no hint for one either.
std::string WhyAndHint(const DeliveryOutcome& outcome) {
  std::string words;
  if (!outcome.sent && !outcome.detail.empty()) words += " why=" + Quoted(outcome.detail);
  if (const std::string hint = HintText(outcome); !hint.empty()) words += " hint=" + Quoted(hint);
  return words;
}

}  // namespace zel
