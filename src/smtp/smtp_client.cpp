// SPDX-License-Identifier: MIT

#include "smtp/smtp_client.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

#include "platform/system.h"
#include "smtp/base64.h"
#include "smtp/body_escaper.h"
#include "smtp/display_name.h"
#include "smtp/encoded_words.h"
#include "smtp/envelope_address.h"
#include "smtp/sasl_oauth.h"

namespace zel {
namespace {

struct ExpectedReply {
  int code;
  const char* failure;
};

// Indexed by ReplyExpectation.
constexpr ExpectedReply kExpectedReplies[] = {
    {250, "SMTP server error"},
    {220, "SMTP server not available"},
    {354, "SMTP server not ready for data"},
    {221, "SMTP server didn't terminate session"},
    {220, "SMTP server refused STARTTLS"},
    {334, "SMTP server refused AUTH"},
    {235, "SMTP authentication failed"},
};
// A row missing here would make its expectation "250" without a word.
static_assert(std::size(kExpectedReplies) == kExpectationCount, "one row for each ReplyExpectation");

constexpr RecipientKind kEnvelopeOrder[] = {RecipientKind::To, RecipientKind::Cc, RecipientKind::Bcc};

// Submission with TLS from the first byte (RFC 8314), and how long a
// session not speaking TLS there waits for a greeting that will not come.
constexpr unsigned kImplicitTlsPort = 465;
constexpr std::chrono::milliseconds kImplicitTlsGreetingWait{10000};

bool MentionsStartTls(std::string_view text) {
  constexpr std::string_view kWord = "STARTTLS";
  for (std::size_t i = 0; i + kWord.size() <= text.size(); ++i) {
    std::size_t n = 0;
    while (n < kWord.size() && (text[i + n] & ~0x20) == kWord[n]) ++n;
    if (n == kWord.size()) return true;
  }
  return false;
}

// Whether the mail text as it goes out, terminator aside, is larger than
// `limit`. Escaping at most doubles the body and adds a final line end, so
// only a mail near the limit is measured, by an escaping pass that does not
// hold it whole.
bool ExceedsSize(const COutgoingMessage& message, std::uint64_t limit) {
  std::uint64_t size = message.header.size();
  // Quoted-printable at most triples a byte and adds a soft break to every
  // 75 characters; escaping then at most doubles the few dots among them.
  const std::uint64_t most = message.quotedPrintable ? 7 * static_cast<std::uint64_t>(message.body.size())
                                                     : 2 * static_cast<std::uint64_t>(message.body.size());
  if (size + most + 2 <= limit) return false;
  EscapeBody(message, [&size](std::string_view chunk) {
    size += chunk.size();
    return true;
  });
  return size > limit;
}

}  // namespace

CSmtpClient::CSmtpClient(std::string host, unsigned port, SmtpTimings timings, SmtpSecurity security)
    : port(port),
      host(std::move(host)),
      timings_(timings),
      security_(std::move(security)),
      socket_(timings.cutOff) {}

CSmtpClient::~CSmtpClient() {
  try {
    Disconnect();
  } catch (...) {
  }
}

void CSmtpClient::Drop() {
  socket_.Close();
  replies_.reset();
  behind_.clear();
}

void CSmtpClient::RestoreVerdict(Verdict verdict) {
  EnterStep(verdict.step);
  lastError = std::move(verdict.error);
  lastReply_ = std::move(verdict.reply);
  failureClass_ = verdict.failureClass;
  detail_ = std::move(verdict.detail);
}

void CSmtpClient::QuitAndDrop() {
  // The reply to QUIT must not take the place of the failure's.
  Verdict verdict = KeepVerdict();
  Send("QUIT\r\n");
  ReadReply(kExpectQuit);
  Drop();
  RestoreVerdict(std::move(verdict));
}

namespace {

std::string Seconds(std::chrono::milliseconds limit) { return std::to_string((limit.count() + 999) / 1000) + " s"; }

}  // namespace

void CSmtpClient::NoteIoFailure(platform::StreamSocket::IoResult result, const std::string& timedOut) {
  using IoResult = platform::StreamSocket::IoResult;
  if (timings_.cutOff != nullptr && timings_.cutOff->Passed()) {
    detail_ = "cut off by MAIL_Done (shutdown_seconds ran out)";
    return;
  }
  if (!detail_.empty()) return;  // the first cause, not what followed from it
  switch (result) {
    case IoResult::Ok:
      break;
    case IoResult::Closed:
      detail_ = "the server closed the connection";
      break;
    case IoResult::TimedOut:
      detail_ = timedOut;
      break;
    case IoResult::Failed:
      detail_ = socket_.IsOpen() ? "the connection failed" : "the connection was closed";
      break;
  }
}

bool CSmtpClient::Send(std::string_view text) {
  const auto result = socket_.Send(text.data(), text.size(), timings_.send);
  if (result != platform::StreamSocket::IoResult::Ok)
    NoteIoFailure(result, "the server took nothing for " + Seconds(timings_.send));
  // A server that takes nothing for a whole time limit will not answer
  // either: closing makes every later step fail at once instead of each
  // waiting out its own limit.
  if (result == platform::StreamSocket::IoResult::TimedOut) socket_.Close();
  return result == platform::StreamSocket::IoResult::Ok;
}

bool CSmtpClient::Step(DeliveryStep at, std::string_view command, int expectation) {
  EnterStep(at);
  if (!NothingUnasked()) return OutOfStep();
  Send(command);  // a send that failed shows in the reply that cannot come
  return ReadReply(expectation) != 0;
}

bool CSmtpClient::Fail(DeliveryStep at, std::string why, FailureClass failureClass, FaultyOption option) {
  EnterStep(at);
  gaveUp_ = true;
  lastError = std::move(why);
  failureClass_ = failureClass;
  faultyOption_ = option;
  lastReply_ = {};
  return false;
}

// A reply can be known to have come before its command only if it is in
// hand before the command leaves: one that arrives after that is, to any
// client, the command's answer. Most of what has arrived by then the last
// read has taken already: a receive hands over all that has arrived, up to
// its buffer, so whatever came with the last reply or before it is in the
// reader (or opened by TLS and not yet taken) and is seen here without a
// system call. A receive is made only where the last read cannot answer
// for what has come since: it filled its buffer, a TLS handshake has just
// ended, or kQuietSpan or more has passed since it (the mail text's chunks
// as they go, a kept connection between mails, a wait for room to send, a
// slow host); and after a step failed.
// What this leaves unasked against a receive before every command is a
// reply that arrives within kQuietSpan of a read that saw nothing more:
// it is taken for the answer to the command sent next. That span is below
// a round trip on all but the nearest networks, and no look closes the
// window after it either (from the send until the server has read the
// command, a one-way trip at least). The fault that matters, a reply too
// many (a 250 read for the mail text while the server's refusals were
// still to come), stays one too many whenever it comes: the count never
// comes right again on that connection, and the surplus shows at the next
// read that brings more than was asked or at the next look, which ends
// the connection without QUIT.
namespace {
constexpr std::chrono::microseconds kQuietSpan{250};
}  // namespace

bool CSmtpClient::NothingUnasked(Look look) {
  // A connection already closed says so at the step that needs it.
  if (!replies_ || !socket_.IsOpen()) return true;
  if (replies_->Buffered() != 0) return false;
  const auto now = platform::StreamSocket::Clock::now();
  if (look == Look::kAlways || socket_.MayHoldUnread() || now - heard_ >= kQuietSpan) {
    // A deadline of now: what has arrived is taken, nothing is waited for.
    // Through TLS the records that carry no reply (session tickets) are
    // taken too, and count for nothing.
    char buffer[4096];
    std::size_t received = 0;
    if (socket_.Receive(buffer, sizeof buffer, &received, now) == platform::StreamSocket::IoResult::Ok)
      replies_->Append(std::string_view(buffer, received));
    heard_ = now;
  }
  return replies_->Buffered() == 0;
}

bool CSmtpClient::OutOfStep() {
  lastError = "SMTP server out of step";
  // The reply last read may have been meant for another command: it says
  // nothing of this mail.
  lastReply_ = {};
  detail_ = "the server sent a reply no command had asked for (one too many, or one before its command): "
            "its replies could no longer be matched to the commands";
  // Only once the mail text has begun to go may the server hold the mail
  // (or a part of it); before that nothing of it was given to the server.
  failureClass_ = step_ == DeliveryStep::Dot ? FailureClass::Unknown : FailureClass::Transient;
  // QUIT would be answered by whatever is queued: the connection is closed
  // as it stands and never kept.
  Drop();
  connected = 0;
  return false;
}

void CSmtpClient::NoReply(std::string why) {
  lastError = std::move(why);
  failureClass_ = step_ == DeliveryStep::Dot && textSent_ ? FailureClass::Unknown : FailureClass::Transient;
}

namespace {

// A handshake that the network cut short may succeed later; one that the
// certificate, the pin or the settings refused fails the same way again.
FailureClass ClassOfTls(platform::TlsFailure failure) {
  switch (failure) {
    case platform::TlsFailure::kTimedOut:
    case platform::TlsFailure::kClosed:
    case platform::TlsFailure::kProcessEnding:
      return FailureClass::Transient;
    case platform::TlsFailure::kNone:
      return FailureClass::None;
    case platform::TlsFailure::kNotTrusted:
    case platform::TlsFailure::kNotCa:
    case platform::TlsFailure::kNameMismatch:
    case platform::TlsFailure::kExpired:
    case platform::TlsFailure::kWeakSignature:
    case platform::TlsFailure::kWeakKey:
    case platform::TlsFailure::kFingerprintMismatch:
    case platform::TlsFailure::kBadFingerprint:
    case platform::TlsFailure::kNoCaFile:
    case platform::TlsFailure::kProtocol:
    case platform::TlsFailure::kAborted:
    case platform::TlsFailure::kUnavailable:
      break;
  }
  return FailureClass::Permanent;
}

}  // namespace

int CSmtpClient::ReadReply(int expectation) {
  const ExpectedReply& expected =
      kExpectedReplies[expectation >= 0 && expectation < kExpectationCount ? expectation : kExpectGeneric];
  lastReply_ = {};
  // One deadline for the whole reply, however many pieces it comes in. A
  // server on port 465 that was not asked for TLS from the first byte is
  // almost surely waiting for it, silent: its greeting is not waited for long.
  const bool implicitTlsPort = step_ == DeliveryStep::Greeting && port == kImplicitTlsPort &&
                               security_.mode != SmtpSecurity::Mode::kTls;
  const auto limit = implicitTlsPort ? std::min(timings_.reply, kImplicitTlsGreetingWait) : timings_.reply;
  const auto deadline = platform::StreamSocket::Clock::now() + limit;
  SmtpReply reply;
  for (;;) {
    if (!replies_) {
      NoReply("Socket Error");
      if (detail_.empty()) detail_ = "the connection was closed";
      return 0;
    }
    const auto status = replies_->Next(&reply);
    if (status == CReplyReader::Status::Complete) break;
    if (status == CReplyReader::Status::TooLong) {
      NoReply("SMTP reply too long");
      socket_.Close();
      return 0;
    }
    char buffer[4096];
    std::size_t received = 0;
    if (const auto result = socket_.Receive(buffer, sizeof buffer, &received, deadline);
        result != platform::StreamSocket::IoResult::Ok) {
      // The dialogue is out of step after a reply that never came whole;
      // closing keeps the steps after it from waiting for one.
      NoReply("Socket Error");
      NoteIoFailure(result, "no reply within " + Seconds(limit));
      // Silence where TLS is spoken from the first byte: no later try helps.
      if (implicitTlsPort && result == platform::StreamSocket::IoResult::TimedOut && replies_->Buffered() == 0 &&
          !(timings_.cutOff != nullptr && timings_.cutOff->Passed())) {
        failureClass_ = FailureClass::Permanent;
        hint_ = SettingsHint::ImplicitTls;
      }
      socket_.Close();
      return 0;
    }
    // A TLS record (a handshake or an alert: 0x16 or 0x15, then version
    // 3.x) where the greeting's first byte should be: this server speaks
    // TLS at once, and waiting for a greeting line would wait out the limit.
    if (step_ == DeliveryStep::Greeting && replies_->Buffered() == 0 && received >= 2 &&
        (buffer[0] == '\x16' || buffer[0] == '\x15') && buffer[1] == '\x03') {
      NoReply("Socket Error");
      detail_ = "the server sent a TLS record where its greeting should be: it speaks TLS from the first byte";
      failureClass_ = FailureClass::Permanent;
      hint_ = SettingsHint::ImplicitTls;
      socket_.Close();
      return 0;
    }
    replies_->Append(std::string_view(buffer, received));
    heard_ = platform::StreamSocket::Clock::now();
  }
  // Once a login has gone out, no reply is kept with it in it. An OAuth
  // error challenge is Base64: it is judged once decoded (below), where a
  // run of four letters shared by chance with the Base64 of the AUTH line
  // would otherwise cut it about once in a hundred sessions.
  if (reply.code == kExpectedReplies[kExpectAuthMore].code) challenge_ = reply.text;
  lastReply_ = secrets_.Empty() ? std::move(reply) : secrets_.Kept(reply);
  if (lastReply_.code == expected.code) return 1;
  lastError = std::to_string(lastReply_.code) + ":" + expected.failure;
  failureClass_ = ClassOfReplyCode(lastReply_.code);
  // "530 5.7.0 Must issue a STARTTLS command first", in one wording or another.
  if (lastReply_.code == 530 && security_.mode == SmtpSecurity::Mode::kNone && MentionsStartTls(lastReply_.text))
    hint_ = SettingsHint::StartTls;
  // An answer to the mail text that is no answer at all (neither 4xx nor
  // 5xx) does not say that the server dropped the mail.
  if (step_ == DeliveryStep::Dot && textSent_ && lastReply_.code / 100 != 4 && lastReply_.code / 100 != 5)
    failureClass_ = FailureClass::Unknown;
  return 0;
}

int CSmtpClient::Connect() {
  if (connected == 1) return 1;
  EnterStep(DeliveryStep::Connect);
  hint_ = SettingsHint::None;
  replies_.reset(new (std::nothrow) CReplyReader);
  if (!replies_) {
    lastError = "Not enough memory";
    failureClass_ = FailureClass::Transient;
    return 0;
  }
  switch (socket_.Connect(host, port, timings_.connect)) {
    case platform::StreamSocket::ConnectResult::Connected:
      break;
    case platform::StreamSocket::ConnectResult::NoSocket:
      lastError = "Unable to create the socket.";
      failureClass_ = FailureClass::Transient;
      detail_ = socket_.ConnectFailure();
      Drop();
      return 0;
    case platform::StreamSocket::ConnectResult::Refused:
      // Also a name that does not resolve: a resolver that is down looks the same.
      lastError = "Unable to connect to server";
      failureClass_ = FailureClass::Transient;
      detail_ = socket_.ConnectFailure();
      if (timings_.cutOff != nullptr && timings_.cutOff->Passed())
        detail_ = "cut off by MAIL_Done (shutdown_seconds ran out): " + detail_;
      Drop();
      return 0;
  }
  // Implicit TLS: the server's greeting already comes through it.
  if (security_.mode == SmtpSecurity::Mode::kTls && !Handshake()) {
    Drop();
    return 0;
  }
  EnterStep(DeliveryStep::Greeting);
  if (!ReadReply(kExpectConnect)) {
    lastError = "Server didn't respond.";
    Drop();
    return 0;
  }
  greeting_ = lastReply_.text;
  if (!Hello() || !StartTls() || !Authenticate()) {
    // A session that gives up on its own (no STARTTLS, a login without
    // TLS) still says QUIT, as RFC 5321 asks, so the server logs a goodbye
    // rather than a lost connection.
    if (gaveUp_ && socket_.IsOpen() && step_ != DeliveryStep::Tls)
      QuitAndDrop();
    else
      Drop();
    return 0;
  }
  connected = 1;
  return 1;
}

bool CSmtpClient::Hello() {
  std::string name = WithoutLineBreaks(heloName.empty() ? platform::LocalHostName() : heloName);
  if (name.empty()) name = kFallbackHeloName;
  capabilities_ = {};
  if (security_.mode == SmtpSecurity::Mode::kNone && !security_.ehlo)
    return Step(DeliveryStep::Helo, "HELO " + name + "\r\n", kExpectGeneric);
  if (Step(DeliveryStep::Ehlo, "EHLO " + name + "\r\n", kExpectGeneric)) {
    capabilities_ = ParseEhloReply(lastReply_.text);
    ehloReplies_.push_back(lastReply_.text);
    return true;
  }
  // A server that knows no EHLO may still take HELO, offering nothing.
  if (lastReply_.code != 500 && lastReply_.code != 502) return false;
  return Step(DeliveryStep::Helo, "HELO " + name + "\r\n", kExpectGeneric);
}

bool CSmtpClient::StartTls() {
  if (security_.mode != SmtpSecurity::Mode::kStartTls) return true;
  // Never a quiet fall-back to plain text.
  if (!capabilities_.startTls)
    return Fail(DeliveryStep::StartTls, "STARTTLS not offered by the server", FailureClass::Permanent);
  if (!Step(DeliveryStep::StartTls, "STARTTLS\r\n", kExpectStartTls)) return false;
  // Bytes after the 220 came before the handshake, in plain text, from
  // anyone on the path: taking them as replies would let them speak for
  // the server inside TLS.
  if (replies_->Buffered() != 0) {
    Fail(DeliveryStep::StartTls, "Server sent more after its STARTTLS reply", FailureClass::Permanent);
    gaveUp_ = false;  // out of step with bytes of unknown origin: nothing more is said
    return false;
  }
  // What the server offered in plain text was not protected: ask again.
  return Handshake() && Hello();
}

bool CSmtpClient::Handshake() {
  const platform::TlsPolicy policy{host, security_.caFile, security_.fingerprint};
  const auto deadline = platform::TlsConnection::Clock::now() + timings_.reply;
  const platform::TlsFailure failure = socket_.StartTls(policy, deadline);
  if (failure == platform::TlsFailure::kNone) {
    // Kept now: a session that fails later closes the connection before the
    // log asks.
    securityUsed_ = (security_.mode == SmtpSecurity::Mode::kTls ? "tls " : "starttls ") + socket_.Version();
    peer_ = socket_.Peer();
    return true;
  }
  peer_ = socket_.Peer();  // the certificate refused, for --probe to show
  const FaultyOption option = failure == platform::TlsFailure::kBadFingerprint ? FaultyOption::Fingerprint
                              : failure == platform::TlsFailure::kNoCaFile    ? FaultyOption::CaFile
                                                                              : FaultyOption::None;
  if (failure == platform::TlsFailure::kNotTrusted) hint_ = SettingsHint::TrustedRoots;
  return Fail(DeliveryStep::Tls, std::string("TLS handshake failed: ") + platform::Describe(failure),
              ClassOfTls(failure), option);
}

bool CSmtpClient::Authenticate() {
  const bool oauth = security_.tokens != nullptr && security_.auth != AuthChoice::kPassword;
  if (security_.user.empty() && !oauth) return true;
  if (!socket_.Secure())
    return Fail(DeliveryStep::Auth, "AUTH refused: credentials go over TLS only", FailureClass::Permanent,
                FaultyOption::Security);
  if (oauth) {
    // OAUTHBEARER is the standard one; XOAUTH2 is what the big services began with.
    if (capabilities_.authOAuthBearer && security_.auth != AuthChoice::kXoauth2)
      return SignInWithToken("OAUTHBEARER");
    if (capabilities_.authXoauth2 && security_.auth != AuthChoice::kOAuthBearer)
      return SignInWithToken("XOAUTH2");
    if (security_.auth == AuthChoice::kXoauth2)
      return Fail(DeliveryStep::Auth, "AUTH: the server does not offer XOAUTH2", FailureClass::Permanent);
    if (security_.auth == AuthChoice::kOAuthBearer)
      return Fail(DeliveryStep::Auth, "AUTH: the server does not offer OAUTHBEARER", FailureClass::Permanent);
    // auto: the password, where there is one, as without a token source.
    if (security_.password.empty())
      return Fail(DeliveryStep::Auth, "AUTH: the server offers neither OAUTHBEARER nor XOAUTH2",
                  FailureClass::Permanent);
  }
  // What a login sends, and the password as set, is known before the first
  // reply that might repeat it. The user name as set is no secret (a
  // refused recipient's reply often names the same domain).
  const std::string plain = Base64(std::string(1, '\0') + security_.user + '\0' + security_.password);
  const std::string user = Base64(security_.user), password = Base64(security_.password);
  for (const std::string_view secret : {std::string_view(security_.password), std::string_view(plain),
                                        std::string_view(user), std::string_view(password)})
    secrets_.Add(secret);
  // PLAIN takes one round trip where LOGIN takes three.
  if (capabilities_.authPlain) {
    authMechanism_ = "PLAIN";
    return Step(DeliveryStep::Auth, "AUTH PLAIN " + plain + "\r\n", kExpectAuthDone);
  }
  if (capabilities_.authLogin) {
    authMechanism_ = "LOGIN";
    return Step(DeliveryStep::Auth, "AUTH LOGIN\r\n", kExpectAuthMore) &&
           Step(DeliveryStep::Auth, user + "\r\n", kExpectAuthMore) &&
           Step(DeliveryStep::Auth, password + "\r\n", kExpectAuthDone);
  }
  return Fail(DeliveryStep::Auth, "AUTH: the server offers neither PLAIN nor LOGIN", FailureClass::Permanent);
}

bool CSmtpClient::SignInWithToken(const char* mechanism) {
  EnterStep(DeliveryStep::Token);
  AccessToken token;
  std::string why;
  bool temporary = false;
  if (!security_.tokens->Get(token, why, temporary, timings_.cutOff))
    return Fail(DeliveryStep::Token, why, temporary ? FailureClass::Transient : FailureClass::Permanent);
  authMechanism_ = mechanism;
  tokenOrigin_ = token.origin;
  tokenNote_ = token.note;
  const bool bearer = authMechanism_ == "OAUTHBEARER";
  const std::string encoded = Base64(bearer ? OAuthBearerMessage(security_.user, host, port, token.value)
                                            : Xoauth2Message(security_.user, token.value));
  // A reply that repeats the token, or the line that carried it, is cut.
  secrets_.AddIssued(token.value);
  secrets_.AddIssued(encoded);
  if (Step(DeliveryStep::Auth, "AUTH " + authMechanism_ + " " + encoded + "\r\n", kExpectAuthDone)) return true;
  if (lastReply_.code == kExpectedReplies[kExpectAuthMore].code) {
    // The error challenge: its JSON says why, and the exchange must be
    // finished before the server gives its final reply.
    std::string_view challenge = challenge_;
    challenge.remove_prefix(std::min<std::size_t>(4, challenge.size()));
    challenge = challenge.substr(0, challenge.find_first_of("\r\n"));
    // Decoded, the challenge could repeat only the token itself: the rest
    // of what was sent ("auth=Bearer", the user) is no secret.
    CSentSecrets tokenOnly;
    tokenOnly.AddIssued(token.value);
    oauthError_ = DescribeOAuthChallenge(challenge);
    if (tokenOnly.Echoes(oauthError_)) oauthError_ = "(held back: it repeats the token)";
    if (Step(DeliveryStep::Auth, Base64(bearer ? kOAuthBearerErrorAnswer : kXoauth2ErrorAnswer) + "\r\n",
             kExpectAuthDone))
      return true;
  }
  if (lastReply_.code != 0) {
    tokenRefused_ = true;
    security_.tokens->Refused(token.value);
  }
  return false;
}

std::string CSmtpClient::SecurityUsed() const { return securityUsed_.empty() ? "plain" : securityUsed_; }

int CSmtpClient::Disconnect() {
  if (connected == 0) return 1;
  if (!behind_.empty()) {
    // The server may be in DATA for the envelope behind the dot: QUIT would
    // be mail text. Closed without a dot, the transaction is void.
    CloseNow();
    return 1;
  }
  // The outcome's step stays where the mail ended.
  Send("QUIT\r\n");
  const int result = ReadReply(kExpectQuit);
  Drop();
  connected = 0;
  return result;
}

int CSmtpClient::SendMail(COutgoingMessage* message) {
  if (connected == 0) {
    lastError = "Must be connected";
    failureClass_ = FailureClass::Transient;
    return 0;
  }
  if (PrepareMessage(message) == 0) return 0;
  return Transmit(message) != 0 ? 1 : 0;
}

int CSmtpClient::SendComposed(COutgoingMessage* message) {
  if (connected == 0) {
    lastError = "Must be connected";
    failureClass_ = FailureClass::Transient;
    return 0;
  }
  if (message->GetRecipientCount(RecipientKind::To) == 0) {
    Fail(DeliveryStep::Rcpt, "No Recipients", FailureClass::Permanent);
    return 0;
  }
  return Transmit(message) != 0 ? 1 : 0;
}

int CSmtpClient::PrepareMessage(COutgoingMessage* message) {
  if (message->GetRecipientCount(RecipientKind::To) == 0) {
    Fail(DeliveryStep::Rcpt, "No Recipients", FailureClass::Permanent);
    return 0;
  }
  message->Compose();
  return 1;
}

void CSmtpClient::NoteRefused(const std::string& address) {
  refusedRecipients.push_back(
      {address, lastReply_.text, failureClass_, EnhancedStatusCode(lastReply_.text), DeliveryStep::Rcpt});
}

void CSmtpClient::NoteNobodyLeft(const COutgoingMessage& message) {
  // The server refuses DATA because nobody is left to take the mail; its
  // reply alone would blame DATA.
  std::size_t recipients = 0;
  for (RecipientKind kind : kEnvelopeOrder) recipients += message.List(kind)->size();
  if (!lastReply_.text.empty() && recipients != 0 && refusedRecipients.size() == recipients)
    detail_ = recipients == 1 ? "the recipient was refused" : "every recipient was refused";
}

std::vector<const std::string*> CSmtpClient::EnvelopeRecipients(const COutgoingMessage& message) {
  std::vector<const std::string*> addresses;
  for (RecipientKind kind : kEnvelopeOrder) {
    for (const RecipientEntry& recipient : *message.List(kind)) {
      const std::string fault = AddressFault(WithoutLineBreaks(recipient.address));
      if (fault.empty())
        addresses.push_back(&recipient.address);
      else
        refusedRecipients.push_back({recipient.address, "Recipient address refused: " + fault + "; not sent",
                                     FailureClass::Permanent, {}, DeliveryStep::Rcpt});
    }
  }
  return addresses;
}

namespace {

std::string EnvelopeGroup(const std::string& mailFrom, const std::vector<const std::string*>& addresses) {
  std::string group = mailFrom + "\r\n";
  for (const std::string* address : addresses) group += "RCPT TO: <" + WithoutLineBreaks(*address) + ">\r\n";
  group += "DATA\r\n";
  return group;
}

}  // namespace

std::string CSmtpClient::MailFromLine(const COutgoingMessage& message, const std::string& from) const {
  std::string mailFrom = "MAIL From: <" + from + ">";
  if (capabilities_.eightBitMime && (HasEightBitBytes(message.header) || (!message.quotedPrintable && HasEightBitBytes(message.body))))
    mailFrom += " BODY=8BITMIME";
  return mailFrom;
}

std::string CSmtpClient::BehindGroup(const COutgoingMessage& next) const {
  // Only what its own Transmit would send at once: a mail it refuses on
  // this side must not have an envelope waiting for it.
  if (!capabilities_.pipelining || next.GetRecipientCount(RecipientKind::To) == 0) return {};
  if (capabilities_.sizeLimit != 0 && ExceedsSize(next, capabilities_.sizeLimit)) return {};
  const std::string from = WithoutLineBreaks(next.from);
  if (!AddressFault(from).empty()) return {};
  std::vector<const std::string*> addresses;
  for (RecipientKind kind : kEnvelopeOrder) {
    for (const RecipientEntry& recipient : *next.List(kind)) {
      if (!AddressFault(WithoutLineBreaks(recipient.address)).empty()) return {};
      addresses.push_back(&recipient.address);
    }
  }
  return EnvelopeGroup(MailFromLine(next, from), addresses);
}

bool CSmtpClient::SendEnvelopePipelined(COutgoingMessage& message, const std::string& group,
                                        const std::vector<const std::string*>& addresses, bool sentAlready) {
  EnterStep(DeliveryStep::Mail);
  if (!sentAlready) {
    if (!NothingUnasked()) return OutOfStep();
    Send(group);  // a send that failed shows in the reply that cannot come
  }
  // Those the server refuses come after those refused here.
  const std::size_t refusedHere = refusedRecipients.size();
  // Every reply is read, whatever the one before said, so that the
  // connection stays in step; the mail's verdict is the first failure.
  const bool mailTaken = ReadReply(kExpectGeneric) != 0;
  if (!mailTaken && lastReply_.text.empty()) return false;
  const Verdict mailVerdict = KeepVerdict();
  for (const std::string* address : addresses) {
    if (mailTaken) EnterStep(DeliveryStep::Rcpt);
    const bool taken = ReadReply(kExpectGeneric) != 0;
    if (lastReply_.text.empty()) {
      if (!mailTaken) RestoreVerdict(mailVerdict);
      return false;
    }
    if (!taken && mailTaken) NoteRefused(*address);
  }
  if (mailTaken) EnterStep(DeliveryStep::Data);
  const bool dataTaken = ReadReply(kExpectData) != 0;
  const bool nobody = mailTaken && refusedRecipients.size() - refusedHere == addresses.size();
  if (dataTaken && (!mailTaken || nobody)) {
    // DATA was taken with no transaction to carry (RFC 2920 3.1): a lone
    // "." ends it, and the mail fails where it did.
    const Verdict dataVerdict = KeepVerdict();
    Send(".\r\n");
    ReadReply(kExpectGeneric);
    if (!mailTaken) {
      RestoreVerdict(mailVerdict);
      return false;
    }
    RestoreVerdict(dataVerdict);
    lastError = "No recipient accepted";
    failureClass_ = refusedRecipients[refusedHere].failureClass;
    NoteNobodyLeft(message);
    return false;
  }
  if (dataTaken) return true;
  if (!mailTaken && !lastReply_.text.empty()) {
    RestoreVerdict(mailVerdict);
    return false;
  }
  NoteNobodyLeft(message);
  return false;
}

bool CSmtpClient::CanCarryAnother() const {
  // Replies already here answer the envelope behind the dot, if one went.
  if (connected == 0 || !socket_.IsOpen() || !replies_ || (replies_->Buffered() != 0 && behind_.empty()))
    return false;
  if (failureClass_ == FailureClass::Unknown || lastReply_.code == 421) return false;
  // The answer to the mail text is the dialogue's only sure end of a mail
  // whose text went whole; one that came while the text was still going
  // leaves the rest of it to be read as commands.
  switch (step_) {
    case DeliveryStep::Dot:
      return textSent_ && lastReply_.code != 0;
    case DeliveryStep::Size:
    case DeliveryStep::Mail:
    case DeliveryStep::Rcpt:
    case DeliveryStep::Data:
      return lastReply_.code != 0 || gaveUp_;
    default:
      return false;
  }
}

void CSmtpClient::ClearMailFacts() {
  lastError = "OK";
  refusedRecipients.clear();
  failureClass_ = FailureClass::None;
  faultyOption_ = FaultyOption::None;
  hint_ = SettingsHint::None;
  detail_.clear();
  textSent_ = false;
  gaveUp_ = false;
}

bool CSmtpClient::BeginNextMail(bool afterFailure) {
  ClearMailFacts();
  // What came while the connection waited (a 421 before an idle close, a
  // reply too many after the last mail) answers nothing: the next mail
  // takes a new connection.
  // With an envelope behind the dot no transaction is left open (the last
  // failure, if any, was its dot's or on this side), and its replies may
  // be here already.
  if (behind_.empty() &&
      (!NothingUnasked() || (afterFailure && !Step(DeliveryStep::Mail, "RSET\r\n", kExpectGeneric)))) {
    Drop();
    connected = 0;
    return false;
  }
  lastReply_ = {};
  EnterStep(DeliveryStep::Mail);
  return true;
}

int CSmtpClient::Transmit(COutgoingMessage* message) {
  const COutgoingMessage* next = std::exchange(next_, nullptr);
  if (connected == 0) {
    lastError = "Must be connected";
    failureClass_ = FailureClass::Transient;
    return 0;
  }
  if (SendsChunks()) {
    int sent = 0;
    COutgoingMessage* const one[] = {message};
    TransmitChunked(one, 1, [&sent](std::size_t, bool taken) { sent = taken ? 1 : 0; });
    return sent;
  }
  // A mail the server has said it will not take is not offered to it.
  if (capabilities_.sizeLimit != 0 && ExceedsSize(*message, capabilities_.sizeLimit))
    return Fail(DeliveryStep::Size, "Mail exceeds the server's SIZE limit of " +
                                        std::to_string(capabilities_.sizeLimit) + " bytes",
                FailureClass::Permanent);
  // Nothing of the mail goes out before every address is known to stand
  // whole in its command.
  // A From: of "name <address>" gives the envelope its address alone.
  const std::string from = WithoutLineBreaks(EnvelopeSender(message->from));
  if (const std::string fault = AddressFault(from); !fault.empty())
    return Fail(DeliveryStep::Mail, "Sender address refused: " + fault, FailureClass::Permanent);
  const std::vector<const std::string*> addresses = EnvelopeRecipients(*message);
  if (addresses.empty()) {
    Fail(DeliveryStep::Rcpt, "No recipient accepted", FailureClass::Permanent);
    detail_ = refusedRecipients.size() == 1 ? "the recipient was refused" : "every recipient was refused";
    return 0;
  }
  const std::string mailFrom = MailFromLine(*message, from);
  // A mail that stopped in its envelope with more replies waiting than
  // commands sent was answered out of step: the reply it stopped on may
  // have been meant for another command.
  const auto stopped = [this] { return NothingUnasked(Look::kAlways) ? 0 : (OutOfStep(), 0); };
  if (capabilities_.pipelining) {
    const std::string group = EnvelopeGroup(mailFrom, addresses);
    const bool sentAlready = !behind_.empty();
    if (sentAlready && group != behind_) {
      // The envelope behind the dot was another mail's: this one cannot be
      // put in its place, nor can a word be said to a server that may be in
      // DATA. The connection goes; nothing of this mail went out.
      Drop();
      connected = 0;
      EnterStep(DeliveryStep::Mail);
      lastReply_ = {};
      lastError = "SMTP connection held another mail's envelope";
      failureClass_ = FailureClass::Transient;
      return 0;
    }
    behind_.clear();
    if (!SendEnvelopePipelined(*message, group, addresses, sentAlready)) return stopped();
  } else {
    if (!Step(DeliveryStep::Mail, mailFrom + "\r\n", kExpectGeneric)) return stopped();
    for (const std::string* address : addresses) {
      if (Step(DeliveryStep::Rcpt, "RCPT TO: <" + WithoutLineBreaks(*address) + ">\r\n", kExpectGeneric))
        continue;
      // A refused recipient does not stop the mail; a reply that never
      // came has closed the connection, and the session ends here.
      if (lastReply_.text.empty()) return 0;
      NoteRefused(*address);
    }
    if (!Step(DeliveryStep::Data, "DATA\r\n", kExpectData)) {
      NoteNobodyLeft(*message);
      return stopped();
    }
  }
  // A reply after the 354 answers nothing sent yet.
  if (!NothingUnasked()) return OutOfStep();
  EnterStep(DeliveryStep::Dot);
  // A connection that failed part-way takes no more chunks; the server may
  // still have said why before it went. A reply that comes while the text
  // goes stops it too: it is read as the answer it claims to be.
  // The flush decision: the next mail's envelope, where there is one, goes
  // with the dot, kept as sent from before the write, which may take it in
  // part.
  if (next != nullptr) behind_ = BehindGroup(*next);
  textSent_ = StreamDataText(
      *message, [this](std::string_view chunk) { return NothingUnasked() && Send(chunk); }, behind_);
  const int taken = ReadReply(kExpectGeneric);
  // A server that takes a mail whose text has not gone whole, or that says
  // more after its answer than the envelope behind it asked for, cannot be
  // believed to have taken it; the count of those is checked at their 354.
  if (taken != 0 && (!textSent_ || (behind_.empty() && !NothingUnasked()))) return OutOfStep();
  return taken;
}

namespace {

// The replies of the commands in flight wait in the receive buffers until
// they are read; a server that could not write them would stop reading,
// and the window's write would stall. Far below what those buffers hold.
constexpr std::size_t kMostCommandsInFlight = 512;

}  // namespace

struct CSmtpClient::InFlight {
  COutgoingMessage* message;
  std::vector<const std::string*> addresses;
  std::vector<RefusedRecipient> refused;  // on this side, before anything went
  std::optional<Verdict> local;           // refused on this side: nothing of it goes
  std::string mailFrom;
  std::uint64_t size = 0;  // of its text
  std::uint64_t end = 0;   // the window's bytes up to the end of its text
  bool textSent = false;   // the whole of its text was handed to the connection
};

CSmtpClient::ChunkedRead CSmtpClient::ReadChunkedReplies(InFlight& mail, const std::function<void()>& beforeWait) {
  textSent_ = mail.textSent;
  // Those the server refuses come after those refused here.
  const std::size_t refusedHere = refusedRecipients.size();
  const auto read = [&] {
    if (replies_ && !replies_->HasWhole()) beforeWait();
    return ReadReply(kExpectGeneric) != 0;
  };
  EnterStep(DeliveryStep::Mail);
  const bool mailTaken = read();
  // The first failure is the mail's verdict; a 421 ends the reading, for
  // the server reads nothing after it.
  const auto stop = [this](bool mailTaken, const Verdict& mailVerdict) {
    const bool goodbye = lastReply_.code == 421;
    if (!mailTaken) RestoreVerdict(mailVerdict);
    if (goodbye) {
      Drop();
      connected = 0;
      return ChunkedRead::kGoodbye;
    }
    // No reply: the server may have taken the text and lost its answer,
    // which is the answer to the text that did not come.
    if (mailTaken && textSent_) {
      EnterStep(DeliveryStep::Dot);
      failureClass_ = FailureClass::Unknown;
    } else if (mailTaken) {
      failureClass_ = FailureClass::Transient;
    }
    return ChunkedRead::kLost;
  };
  if (lastReply_.text.empty() || lastReply_.code == 421) return stop(true, {});
  const Verdict mailVerdict = KeepVerdict();
  for (const std::string* address : mail.addresses) {
    if (mailTaken) EnterStep(DeliveryStep::Rcpt);
    const bool taken = read();
    if (lastReply_.text.empty() || lastReply_.code == 421) return stop(mailTaken, mailVerdict);
    if (!taken && mailTaken) NoteRefused(*address);
  }
  const bool nobody = mailTaken && refusedRecipients.size() - refusedHere == mail.addresses.size();
  // BDAT's answer is the answer to the mail text.
  if (mailTaken) EnterStep(DeliveryStep::Dot);
  const bool dataTaken = read();
  if (lastReply_.text.empty() || lastReply_.code == 421) return stop(mailTaken, mailVerdict);
  // A text taken that had no transaction to carry it, or that had not
  // gone whole: the server's count is not this side's.
  if (dataTaken && (!mailTaken || nobody || !textSent_)) {
    EnterStep(DeliveryStep::Dot);
    OutOfStep();
    return ChunkedRead::kLost;
  }
  if (dataTaken) return ChunkedRead::kSent;
  if (!mailTaken) {
    RestoreVerdict(mailVerdict);
    return ChunkedRead::kFailed;
  }
  if (nobody) {
    // RFC 3030: the server consumes the text and refuses it; the mail
    // failed where its recipients did.
    EnterStep(DeliveryStep::Rcpt);
    lastError = "No recipient accepted";
    failureClass_ = refusedRecipients[refusedHere].failureClass;
    NoteNobodyLeft(*mail.message);
  }
  return ChunkedRead::kFailed;
}

std::size_t CSmtpClient::TransmitChunked(std::span<COutgoingMessage* const> messages, std::size_t window,
                                         const MailDone& done) {
  next_ = nullptr;  // no dot for an envelope to go behind
  if (messages.empty()) return 0;
  window = std::max<std::size_t>(window, 1);
  ClearMailFacts();
  EnterStep(DeliveryStep::Mail);
  if (connected == 0 || !NothingUnasked()) {
    if (connected == 0) {
      lastError = "Must be connected";
      failureClass_ = FailureClass::Transient;
    } else {
      OutOfStep();
    }
    done(0, false);
    return 1;
  }
  // Each mail checked as Transmit checks it, before anything goes out.
  std::vector<InFlight> mails;
  mails.reserve(messages.size());
  for (COutgoingMessage* message : messages) {
    ClearMailFacts();
    InFlight mail{message, {}, {}, {}, {}, 0, 0, false};
    mail.size = ChunkTextSize(*message);
    const std::string from = WithoutLineBreaks(EnvelopeSender(message->from));
    if (capabilities_.sizeLimit != 0 && mail.size > capabilities_.sizeLimit) {
      Fail(DeliveryStep::Size,
           "Mail exceeds the server's SIZE limit of " + std::to_string(capabilities_.sizeLimit) + " bytes",
           FailureClass::Permanent);
    } else if (const std::string fault = AddressFault(from); !fault.empty()) {
      Fail(DeliveryStep::Mail, "Sender address refused: " + fault, FailureClass::Permanent);
    } else {
      mail.addresses = EnvelopeRecipients(*message);
      if (mail.addresses.empty()) {
        Fail(DeliveryStep::Rcpt, "No recipient accepted", FailureClass::Permanent);
        detail_ = refusedRecipients.size() == 1 ? "the recipient was refused" : "every recipient was refused";
      }
    }
    if (gaveUp_) mail.local = KeepVerdict();
    mail.refused = std::move(refusedRecipients);
    if (!mail.local) mail.mailFrom = MailFromLine(*message, from);
    mails.push_back(std::move(mail));
  }
  // The writes: whole chunks go as they fill, the rest when the flight is
  // full, so that a window of small mails is one write. A mail's text went
  // whole once every write up to its last byte went through.
  std::string out;
  std::uint64_t queued = 0;
  std::uint64_t sent = 0;
  bool writing = true;
  const auto flush = [&] {
    if (writing && !out.empty()) {
      writing = Send(out);
      if (writing) sent += out.size();
    }
    out.clear();
    return writing;
  };
  const ChunkSink sink = [&](std::string_view chunk) {
    out.append(chunk);
    queued += chunk.size();
    return out.size() < kEscapeChunkSize || flush();
  };
  // The flush decision: mails go while fewer than `window` of them (and a
  // bounded count of commands) wait for their replies.
  std::size_t written = 0;  // the mails up to here have gone, or were refused here
  std::size_t flying = 0;
  std::size_t commands = 0;
  const auto fill = [&] {
    for (; written < mails.size() && writing; ++written) {
      InFlight& mail = mails[written];
      if (mail.local) continue;
      const std::size_t more = mail.addresses.size() + 2;
      if (flying != 0 && (flying >= window || commands + more > kMostCommandsInFlight)) break;
      std::string group = mail.mailFrom + "\r\n";
      for (const std::string* address : mail.addresses) group += "RCPT TO: <" + WithoutLineBreaks(*address) + ">\r\n";
      group += "BDAT " + std::to_string(mail.size) + " LAST\r\n";
      if (sink(group)) StreamChunkText(*mail.message, sink);
      mail.end = queued;
      ++flying;
      commands += more;
    }
    flush();
  };
  const std::function<void()> refill = fill;
  EnterStep(DeliveryStep::Mail);
  // Each mail's verdict in order, more mails going as answers come. After
  // a 421 the server read nothing more; after a lost reply any text that
  // went whole may have been taken.
  std::size_t told = 0;
  bool lost = false;
  for (InFlight& mail : mails) {
    ClearMailFacts();
    refusedRecipients = std::move(mail.refused);
    if (!mail.local && !lost && mail.end == 0) fill();
    mail.textSent = mail.end != 0 && sent >= mail.end;
    if (mail.local) {
      RestoreVerdict(*mail.local);
      gaveUp_ = true;
    } else if (lost || mail.end == 0) {
      if (!mail.textSent) break;
      EnterStep(DeliveryStep::Dot);
      textSent_ = true;
      lastReply_ = {};
      lastError = "Socket Error";
      failureClass_ = FailureClass::Unknown;
      detail_ = "the connection ended before the server answered a mail sent ahead of this one: "
                "this one's text had gone whole";
    } else {
      // Before any wait for an answer, the places that answers let go are
      // taken by the mails behind, so that the server always has mails to
      // read while the answers travel.
      const ChunkedRead read = ReadChunkedReplies(mail, refill);
      if (read == ChunkedRead::kGoodbye) {
        done(told, false);
        return told + 1;
      }
      lost = read == ChunkedRead::kLost;
      --flying;
      commands -= mail.addresses.size() + 2;
      // After the last answer nothing may wait unread.
      if (!lost && &mail == &mails.back() && !NothingUnasked()) {
        OutOfStep();
        lost = true;
      }
      if (lost) {
        Drop();
        connected = 0;
      }
      done(told++, read == ChunkedRead::kSent && !lost);
      continue;
    }
    done(told++, false);
  }
  return told;
}

}  // namespace zel
