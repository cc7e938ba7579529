// One SMTP session over one TCP connection: connect and greet, transmit one
// composed message, say goodbye. Made and used by one thread (the worker).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mailer/delivery_outcome.h"
#include "platform/stream_socket.h"
#include "smtp/outgoing_message.h"
#include "smtp/reply_reader.h"

namespace zel {

// The time limits of a session. Each bounds one step as a whole: a server
// that drips a reply byte by byte still has only `reply` for all of it.
struct SmtpTimings {
  std::chrono::milliseconds connect{30000};  // resolving aside, all addresses together
  std::chrono::milliseconds reply{60000};    // each whole reply
  std::chrono::milliseconds send{60000};     // each command, each chunk of the mail text
  // Once this has passed, every step fails at once and the connection is
  // closed (a stopping mailer's bound); null for none. Outlives the session.
  const platform::CutOff* cutOff = nullptr;
};

// What ReadReply expects; indexes the table of expected codes.
enum ReplyExpectation : int { kExpectGeneric = 0, kExpectConnect = 1, kExpectData = 2, kExpectQuit = 3 };

class CSmtpClient {
 public:
  CSmtpClient(std::string host, unsigned port, SmtpTimings timings = {});
  virtual ~CSmtpClient();  // Disconnect()s
  CSmtpClient(const CSmtpClient&) = delete;
  CSmtpClient& operator=(const CSmtpClient&) = delete;

  int Connect();
  int Disconnect();
  int SendMail(COutgoingMessage* message);
  virtual int PrepareMessage(COutgoingMessage* message);
  virtual int Transmit(COutgoingMessage* message);
  int ReadReply(int expectation);

  // HELO's argument when the local host name is unknown.
  static constexpr const char* kFallbackHeloName = "localhost";

  std::string lastError = "OK";
  // Where the session is (or stopped) and what the server last said, for
  // the delivery's outcome: the reply as received, empty when none came.
  DeliveryStep step = DeliveryStep::Connect;
  std::string lastReply;
  // Recipients refused while the mail went on for the others.
  std::vector<RefusedRecipient> refusedRecipients;
  int connected = 0;
  unsigned port;
  std::string host;
  // HELO's argument; empty means the local host name.
  std::string heloName;

 private:
  // Sends `text` whole; a connection that cannot take it in time is closed.
  bool Send(std::string_view text);
  // Closes the socket and drops the reply reader.
  void Drop();

  SmtpTimings timings_;
  platform::StreamSocket socket_;
  std::unique_ptr<CReplyReader> replies_;  // made by Connect, dropped with the connection
};

}  // namespace zel
