// SPDX-License-Identifier: MIT
#include "probe.h"

#include <iostream>

#include "log_reader.h"
#include "exit_codes.h"
#include "library/delivery_log.h"
#include "library/session_options.h"
#include "library/settings.h"
#include "smtp/smtp_client.h"

namespace zelmail_send {
namespace {

// A reply's lines, each on an output line of its own after `label`.
void ShowLines(const char* label, const std::string& reply, bool keywordsOnly) {
  std::size_t start = 0;
  bool first = true;
  while (start < reply.size()) {
    std::size_t end = reply.find('\n', start);
    // A last line without a newline still counts; `start` then lands past the end and stops the
    // loop.
    if (end == std::string::npos) end = reply.size();
    std::string line = reply.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // EHLO's first line is the server's name; the rest are keywords after "250-".
    if (keywordsOnly && first) {
      first = false;
      continue;
    }
    first = false;
    // The first four characters are the code and its separator: "250-SIZE 1000" shows as "SIZE
    // 1000". A line of four characters or fewer is shown whole.
    std::cout << label << ": " << (keywordsOnly && line.size() > 4 ? line.substr(4) : line) << "\n";
  }
}

// A reply's first line.
std::string FirstLine(const std::string& reply) { return reply.substr(0, reply.find_first_of("\r\n")); }

}  // namespace

// Builds by hand the same kind of MailOutcome that OutcomeChannel::Await returns, with "failed" as
// its event, so that ExitCodeFor turns a failed probe into an exit code as it does for a mail.
int Probe(const std::string& server, unsigned port, const std::string& library) {
  const zel::LoadedSettings loaded = zel::LoadSystemSettings(library);
  std::cout << "settings: " << (loaded.file.empty() ? std::string("none") : loaded.file) << "\n";
  // Notes are only shown and the probe goes on; a refusal ends it below, before any connection is
  // tried.
  for (const std::string& note : loaded.notes) std::cout << "settings problem: " << note << "\n";
  MailOutcome outcome;
  outcome.seen = true;
  outcome.final.event = "failed";
  if (!loaded.refusal.empty()) {
    // The class goes both to the printed line and to ExitCodeFor, so the two agree on whether a
    // later try may help.
    const char* failureClass = loaded.refusalPasses ? "transient" : "permanent";
    std::cout << "failed: step=settings reply=" << loaded.refusal << " class=" << failureClass << "\n";
    outcome.final.words = {{"step", "settings"}, {"reply", loaded.refusal}, {"class", failureClass}};
    return ExitCodeFor(outcome);
  }
  const zel::SmtpOptions options = zel::SessionOptions(loaded.settings);
  std::cout << "server: " << server << ":" << port << "\n";
  zel::CSmtpClient client(server, port, {}, options.security);
  client.heloName = options.heloName;
  // A failed Connect does not return yet: everything the session learned before it stopped is
  // printed first, each part only if it is there, and the failure is reported after that.
  const bool connected = client.Connect() != 0;
  if (!client.Greeting().empty()) ShowLines("greeting", client.Greeting(), false);
  // With two replies and a session that is not plain, the first is labelled "EHLO" and the last
  // "EHLO over TLS". A single reply is always labelled "EHLO", even when the session used TLS.
  const std::vector<std::string>& ehlo = client.EhloReplies();
  for (std::size_t i = 0; i < ehlo.size(); ++i)
    ShowLines(i + 1 < ehlo.size() || client.SecurityUsed() == "plain" || ehlo.size() == 1 ? "EHLO" : "EHLO over TLS",
              ehlo[i], true);
  // Offered in the last EHLO reply: each mail's MAIL, RCPTs and DATA go in one write.
  if (!ehlo.empty()) std::cout << "PIPELINING: " << (client.OffersPipelining() ? "offered" : "not offered") << "\n";
  // With it too, each mail goes by BDAT unless smtp_chunking = no.
  if (!ehlo.empty())
    std::cout << "CHUNKING: "
              << (!client.OffersChunking() ? "not offered"
                  : !options.chunking.enabled ? "offered, not used (smtp_chunking = no)"
                  : client.OffersPipelining() ? "offered"
                                              : "offered, not used without PIPELINING")
              << "\n";
  // The certificate lines depend on the fingerprint alone, not on connected, so they also appear
  // when the session failed after the certificate was read.
  const zel::platform::TlsPeer& peer = client.Peer();
  if (client.SecurityUsed() != "plain")
    std::cout << "TLS: " << client.SecurityUsed() << (peer.cipher.empty() ? "" : " " + peer.cipher) << "\n";
  // Shown for a certificate refused too: what to pin it with, once checked.
  if (!peer.sha256.empty())
    std::cout << "certificate subject: " << peer.subject << "\n"
              << "certificate issuer: " << peer.issuer << "\n"
              << "certificate expires: " << peer.expires << "\n"
              << "certificate SHA-256: " << peer.sha256 << "\n";
  if (!client.TokenOrigin().empty()) std::cout << "token: " << client.TokenOrigin() << "\n";
  if (!client.TokenNote().empty()) std::cout << "token note: " << client.TokenNote() << "\n";
  // Skipped when no mechanism was chosen, so a session without sign-in prints no AUTH line.
  if (!client.AuthMechanism().empty()) {
    // The whole reply, as a send shows it: the session holds back any that
    // repeats what it sent.
    const bool refused = client.CurrentStep() == zel::DeliveryStep::Auth && !client.LastReply().text.empty();
    // Three results: accepted when Connect succeeded; refused when it stopped at the Auth step
    // with a reply from the server; not finished otherwise, for example when it stopped there
    // without any reply.
    std::cout << "AUTH: " << client.AuthMechanism() << " "
              << (connected ? "accepted\n" : refused ? "refused:\n" : "not finished\n");
    if (!connected && refused) ShowLines("AUTH reply", client.LastReply().text, false);
    if (!client.OAuthError().empty()) std::cout << "OAuth error: " << client.OAuthError() << "\n";
  }
  if (!connected) {
    // The server's reply is preferred, and lastError stands in when there is none. Only the first
    // line goes into the "failed:" line and the exit code's words, which keeps that output to one
    // line for a multi-line reply.
    const std::string& text = client.LastReply().text;
    const std::string reply = text.empty() ? client.lastError : FirstLine(text);
    const char* failureClass = zel::ClassName(client.LastFailureClass());
    std::cout << "failed: step=" << zel::StepName(client.CurrentStep()) << " reply=" << reply
              << " class=" << failureClass << "\n";
    // Filled only for HintText, and with the whole reply rather than its first line; the exit code
    // comes from `outcome` instead.
    zel::DeliveryOutcome seen;
    seen.failedStep = client.CurrentStep();
    seen.reply = text.empty() ? client.lastError : text;
    seen.dsn = zel::EnhancedStatusCode(text);
    seen.hint = client.HintOf();
    if (const std::string hint = zel::HintText(seen); !hint.empty()) std::cout << "hint: " << hint << "\n";
    // The event was set to "failed" at the top, so only the words are still needed here.
    outcome.final.words = {
        {"step", zel::StepName(client.CurrentStep())}, {"reply", reply}, {"class", failureClass}};
    return ExitCodeFor(outcome);
  }
  // Reached only after a successful Connect. A QUIT that fails changes the closing message but not
  // the exit code, since every step up to it had passed.
  const bool quit = client.Disconnect() != 0;
  ShowLines("QUIT", client.LastReply().text, false);
  std::cout << (quit ? "probe: all steps passed; nothing was sent\n" : "probe: QUIT was not answered with 221\n");
  return kExitDelivered;
}

}  // namespace zelmail_send
