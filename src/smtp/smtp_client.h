// SPDX-License-Identifier: MIT
// One SMTP session over one TCP connection: connect and greet, transmit one
// composed message, say goodbye. Made and used by one thread (the worker).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mailer/delivery_outcome.h"
#include "platform/tls_connection.h"
#include "smtp/esmtp_capabilities.h"
#include "smtp/outgoing_message.h"
#include "smtp/reply_reader.h"
#include "smtp/sent_secrets.h"
#include "smtp/smtp_security.h"

namespace zel {

// The time limits of a session. Each bounds one step as a whole: a server
// that drips a reply byte by byte still has only `reply` for all of it.
struct SmtpTimings {
  std::chrono::milliseconds connect{30000};  // resolving aside, all addresses together
  std::chrono::milliseconds reply{60000};    // each whole reply, and a TLS handshake as a whole
  std::chrono::milliseconds send{60000};     // each command, each chunk of the mail text
  // Once this has passed, every step fails at once and the connection is
  // closed (a stopping mailer's bound); null for none. Outlives the session.
  const platform::CutOff* cutOff = nullptr;
};

// What ReadReply expects; indexes the table of expected codes.
enum ReplyExpectation : int {
  kExpectGeneric = 0,
  kExpectConnect = 1,
  kExpectData = 2,
  kExpectQuit = 3,
  kExpectStartTls = 4,
  kExpectAuthMore = 5,  // 334: the server asks for the next AUTH line
  kExpectAuthDone = 6,
  kExpectationCount,  // the number of expectations: the table's size
};

class CSmtpClient {
 public:
  CSmtpClient(std::string host, unsigned port, SmtpTimings timings = {}, SmtpSecurity security = {});
  virtual ~CSmtpClient();  // Disconnect()s
  CSmtpClient(const CSmtpClient&) = delete;
  CSmtpClient& operator=(const CSmtpClient&) = delete;

  int Connect();
  int Disconnect();
  int SendMail(COutgoingMessage* message);
  // SendMail for a message whose header is composed already (a kept or
  // spooled mail): its bytes go out as they are, nothing composed anew.
  int SendComposed(COutgoingMessage* message);
  virtual int PrepareMessage(COutgoingMessage* message);
  virtual int Transmit(COutgoingMessage* message);
  int ReadReply(int expectation);

  // Connection reuse (the worker's smtp_reuse). After a mail, whether the
  // connection can carry another one: open, every reply read, and the mail
  // ended where the server's answer left no doubt (never after a lost
  // answer to the mail text, nor after a 421).
  bool CanCarryAnother() const;
  // Before the next mail on this connection: RSET when the last one failed
  // (a transaction the server may still hold), and the last mail's facts
  // cleared. False, with the connection closed, when RSET is not answered
  // with 250.
  bool BeginNextMail(bool afterFailure);
  // Closes the connection without QUIT.
  void CloseNow() {
    Drop();
    connected = 0;
  }
  // With PIPELINING, the next mail's MAIL, RCPTs and DATA go in the same
  // write as this mail's final "." (RFC 2920 3.1), unless an address of it
  // cannot stand in its command or it would exceed the server's SIZE: read
  // by the next Transmit only, for this one mail. Their replies wait for
  // the Transmit of a mail with that very envelope; any other mail, or a
  // Disconnect, closes the connection instead (the server, in DATA, would
  // take a command as mail text).
  void SendBehindDot(const COutgoingMessage* next) { next_ = next; }
  // Whether an envelope went behind the last dot and waits for its mail.
  bool EnvelopeBehindDot() const { return !behind_.empty(); }
  // Whether the EHLO reply offered PIPELINING (RFC 2920) and CHUNKING (RFC
  // 3030), for --probe.
  bool OffersPipelining() const { return capabilities_.pipelining; }
  bool OffersChunking() const { return capabilities_.chunking; }

  // CHUNKING (RFC 3030): with `chunking` set and the server offering
  // CHUNKING and PIPELINING, every mail of the session goes as MAIL, its
  // RCPTs and "BDAT <n> LAST" with its text, in one write.
  bool SendsChunks() const { return chunking && capabilities_.chunking && capabilities_.pipelining; }
  // Told of each mail of a window once its verdict is known; during the
  // call the session's facts (LastReply, LastFailureClass, FailureDetail,
  // refusedRecipients, CurrentStep) are that mail's.
  using MailDone = std::function<void(std::size_t index, bool sent)>;
  // Composed mails on this connection (SendsChunks()), up to `window` of
  // them in flight at once: their commands and texts go in one write
  // before any of their replies is read, and as replies come the mails
  // behind take the places let go. Replies are matched in order. `done` is
  // told of a first part of `messages`, in order, and the count of that
  // part returned. The mails after it were not taken (a 421, or the
  // connection lost before their texts went whole) and may go on a new
  // connection; a mail whose text went whole and whose answer never came
  // is told as unknown.
  std::size_t TransmitChunked(std::span<COutgoingMessage* const> messages, std::size_t window,
                              const MailDone& done);

  // HELO's argument when the local host name is unknown.
  static constexpr const char* kFallbackHeloName = "localhost";

  // For the log, once Connect has run: "plain", "starttls TLSv1.3" or
  // "tls TLSv1.2"; the AUTH mechanism used ("PLAIN", "LOGIN") or empty;
  // the last reply read (never holds what the login sent: such a reply is
  // kept as its codes alone).
  std::string SecurityUsed() const;
  const std::string& AuthMechanism() const { return authMechanism_; }
  // With XOAUTH2 or OAUTHBEARER: how the token was had, the words of the
  // server's error challenge, and whether the server refused the token
  // (a fresh one may do on a new connection).
  const std::string& TokenOrigin() const { return tokenOrigin_; }
  const std::string& OAuthError() const { return oauthError_; }
  bool TokenRefused() const { return tokenRefused_; }
  const std::string& TokenNote() const { return tokenNote_; }
  // For an administrator's look (zelmail-send --probe): the greeting, each
  // EHLO reply as received (before and after STARTTLS), and what the
  // handshake showed.
  const std::string& Greeting() const { return greeting_; }
  const std::vector<std::string>& EhloReplies() const { return ehloReplies_; }
  const platform::TlsPeer& Peer() const { return peer_; }
  const SmtpReply& LastReply() const { return lastReply_; }
  // Whether the last failure (lastError) is worth another try, set where
  // the failure was found. Unknown only once the whole mail text and its
  // final "." went out without an answer.
  FailureClass LastFailureClass() const { return failureClass_; }
  // The security option the session stopped on, if any.
  FaultyOption FaultyOptionOf() const { return faultyOption_; }
  SettingsHint HintOf() const { return hint_; }

  // Where the session is, or stopped, for the delivery's outcome; the
  // server's words there are LastReply(), empty when none came.
  DeliveryStep CurrentStep() const { return step_; }
  // The facts beside lastError that it does not hold (lastError keeps its
  // fixed texts): the addresses tried and why each failed, a hang-up, a
  // silence, every recipient refused. Empty when the reply says it all.
  const std::string& FailureDetail() const { return detail_; }
  // The address connected to, empty before a connection.
  const std::string& PeerAddress() const { return socket_.PeerAddress(); }

  std::string lastError = "OK";
  // Recipients refused while the mail went on for the others.
  std::vector<RefusedRecipient> refusedRecipients;
  int connected = 0;
  unsigned port;
  std::string host;
  // HELO's argument; empty means the local host name.
  std::string heloName;
  // smtp_chunking: BDAT where the server offers it (see SendsChunks).
  bool chunking = false;

 private:
  // The one way the session's step changes.
  void EnterStep(DeliveryStep step) { step_ = step; }
  // Sends `text` whole; a connection that cannot take it in time is closed.
  bool Send(std::string_view text);
  // One step of the dialogue: a command and the reply it must get.
  bool Step(DeliveryStep at, std::string_view command, int expectation);
  // Whether every reply the server has sent so far has been read: none
  // waits in the reader, and none has arrived on the connection since.
  // Looked at before each command and each chunk of the mail text goes out
  // and after the mail's last reply, so that each reply is matched to its
  // command by count and order. It asks the system (a receive with a
  // deadline of now) only where the last read cannot answer for what has
  // come since (smtp_client.cpp argues why that is enough), or, with
  // kAlways, after a step failed.
  enum class Look { kWhereUnsure, kAlways };
  bool NothingUnasked(Look look = Look::kWhereUnsure);
  // The server sent a reply no command asked for (one more than was sent,
  // or one before its command): no later reply can be matched to its
  // command. Closes the connection without QUIT and fails where the
  // session stands; always false.
  bool OutOfStep();
  // A step that fails on this side, with no reply of the server's to show.
  bool Fail(DeliveryStep at, std::string why, FailureClass failureClass,
            FaultyOption option = FaultyOption::None);
  // A reply that did not come (whole): after the final "." the server may
  // have the mail, before it the mail cannot have gone.
  void NoReply(std::string why);
  // The steps of Connect after the greeting, each a no-op where the
  // security settings do not ask for it.
  bool Hello();
  bool StartTls();
  bool Handshake();
  bool Authenticate();
  bool SignInWithToken(const char* mechanism);
  // MAIL, every RCPT and DATA in one write, each reply matched to its
  // command in order; false as Transmit's own steps would be.
  // `sentAlready`: the group went behind the last mail's dot.
  bool SendEnvelopePipelined(COutgoingMessage& message, const std::string& group,
                             const std::vector<const std::string*>& addresses, bool sentAlready);
  // The MAIL command (without its line end) for `message` from `from`.
  std::string MailFromLine(const COutgoingMessage& message, const std::string& from) const;
  // What goes behind this mail's dot for `next`: empty where it cannot go
  // before its own Transmit has checked it.
  std::string BehindGroup(const COutgoingMessage& next) const;
  // One refused recipient, noted for the mail that goes on for the others.
  void NoteRefused(const std::string& address);
  // The recipients whose address may go into RCPT, in envelope order; the
  // others are noted refused here, before anything of the mail goes out.
  std::vector<const std::string*> EnvelopeRecipients(const COutgoingMessage& message);
  // After DATA failed: the detail when every recipient had been refused.
  void NoteNobodyLeft(const COutgoingMessage& message);
  // Forgets the last mail's facts, for the next mail on the connection.
  void ClearMailFacts();
  // A mail of a window, as it went out.
  struct InFlight;
  enum class ChunkedRead { kSent, kFailed, kGoodbye, kLost };
  // The replies to one mail of a window: MAIL, each RCPT, BDAT. kGoodbye
  // after a 421 (nothing after it was read by the server), kLost when a
  // reply did not come (the connection is closed) or came out of step.
  // `beforeWait` runs before each wait for bytes from the server.
  ChunkedRead ReadChunkedReplies(InFlight& mail, const std::function<void()>& beforeWait);
  // The facts of a failure, kept aside while later replies are read.
  struct Verdict {
    DeliveryStep step;
    std::string error;
    SmtpReply reply;
    FailureClass failureClass;
    std::string detail;
  };
  Verdict KeepVerdict() const { return {step_, lastError, lastReply_, failureClass_, detail_}; }
  void RestoreVerdict(Verdict verdict);
  // Closes the socket and drops the reply reader.
  void Drop();
  // QUIT and its reply before Drop, for a session that gives up on its own
  // while the dialogue is in step; the failure it gave up on stays.
  void QuitAndDrop();
  // Why a send or a receive that did not go through failed, for detail_.
  // `timedOut` is what to say when the step ran out of time.
  void NoteIoFailure(platform::StreamSocket::IoResult result, const std::string& timedOut);

  DeliveryStep step_ = DeliveryStep::Connect;
  SmtpTimings timings_;
  SmtpSecurity security_;
  platform::TlsConnection socket_;
  std::unique_ptr<CReplyReader> replies_;  // made by Connect, dropped with the connection
  // When the connection was last read, by a reply's read or a look: all
  // that had come by then was taken, unless the socket says otherwise.
  platform::StreamSocket::Clock::time_point heard_{};
  EsmtpCapabilities capabilities_;         // of the last EHLO; none after HELO
  SmtpReply lastReply_;      // as kept: cut where it repeats secrets_
  std::string challenge_;    // the last 334's text as heard, for the OAuth error challenge only
  CSentSecrets secrets_;     // what the login sent; empty before AUTH
  std::string authMechanism_;
  std::string tokenOrigin_;
  std::string oauthError_;
  bool tokenRefused_ = false;
  std::string tokenNote_;
  std::string greeting_;
  std::vector<std::string> ehloReplies_;
  platform::TlsPeer peer_;
  std::string securityUsed_;  // set by a handshake that succeeded
  FailureClass failureClass_ = FailureClass::None;
  bool textSent_ = false;  // the mail text and its final "." went out whole
  FaultyOption faultyOption_ = FaultyOption::None;
  SettingsHint hint_ = SettingsHint::None;
  std::string detail_;
  bool gaveUp_ = false;  // Fail() ended the session with the dialogue still in step
  const COutgoingMessage* next_ = nullptr;  // SendBehindDot's, for the next Transmit only
  std::string behind_;  // the envelope group sent behind the last dot, its replies unread
};

}  // namespace zel
