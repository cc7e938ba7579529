#include "smtp/smtp_client.h"

#include <new>

#include "platform/system.h"
#include "smtp/body_escaper.h"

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
};

constexpr RecipientKind kEnvelopeOrder[] = {RecipientKind::To, RecipientKind::Cc, RecipientKind::Bcc};

}  // namespace

CSmtpClient::CSmtpClient(std::string host, unsigned port, SmtpTimings timings)
    : port(port), host(std::move(host)), timings_(timings), socket_(timings.cutOff) {}

CSmtpClient::~CSmtpClient() {
  try {
    Disconnect();
  } catch (...) {
  }
}

void CSmtpClient::Drop() {
  socket_.Close();
  replies_.reset();
}

bool CSmtpClient::Send(std::string_view text) {
  const auto result = socket_.Send(text.data(), text.size(), timings_.send);
  // A server that takes nothing for a whole time limit will not answer
  // either: closing makes every later step fail at once instead of each
  // waiting out its own limit.
  if (result == platform::StreamSocket::IoResult::TimedOut) socket_.Close();
  return result == platform::StreamSocket::IoResult::Ok;
}

int CSmtpClient::ReadReply(int expectation) {
  const ExpectedReply& expected =
      kExpectedReplies[expectation >= kExpectGeneric && expectation <= kExpectQuit ? expectation : kExpectGeneric];
  // One deadline for the whole reply, however many pieces it comes in.
  const auto deadline = platform::StreamSocket::Clock::now() + timings_.reply;
  lastReply.clear();
  SmtpReply reply;
  for (;;) {
    if (!replies_) {
      lastError = "Socket Error";
      return 0;
    }
    const auto status = replies_->Next(&reply);
    if (status == CReplyReader::Status::Complete) break;
    if (status == CReplyReader::Status::TooLong) {
      lastError = "SMTP reply too long";
      socket_.Close();
      return 0;
    }
    char buffer[4096];
    std::size_t received = 0;
    if (socket_.Receive(buffer, sizeof buffer, &received, deadline) != platform::StreamSocket::IoResult::Ok) {
      // The dialogue is out of step after a reply that never came whole;
      // closing keeps the steps after it from waiting for one.
      lastError = "Socket Error";
      socket_.Close();
      return 0;
    }
    replies_->Append(std::string_view(buffer, received));
  }
  lastReply = std::move(reply.text);
  if (reply.code == expected.code) return 1;
  lastError = std::to_string(reply.code) + ":" + expected.failure;
  return 0;
}

int CSmtpClient::Connect() {
  if (connected == 1) return 1;
  step = DeliveryStep::Connect;
  replies_.reset(new (std::nothrow) CReplyReader);
  if (!replies_) {
    lastError = "Not enough memory";
    return 0;
  }
  switch (socket_.Connect(host, port, timings_.connect)) {
    case platform::StreamSocket::ConnectResult::Connected:
      break;
    case platform::StreamSocket::ConnectResult::NoSocket:
      lastError = "Unable to create the socket.";
      Drop();
      return 0;
    case platform::StreamSocket::ConnectResult::Refused:
      lastError = "Unable to connect to server";
      Drop();
      return 0;
  }
  step = DeliveryStep::Greeting;
  if (!ReadReply(kExpectConnect)) {
    lastError = "Server didn't respond.";
    Drop();
    return 0;
  }
  std::string name = WithoutLineBreaks(heloName.empty() ? platform::LocalHostName() : heloName);
  if (name.empty()) name = kFallbackHeloName;
  step = DeliveryStep::Helo;
  Send("HELO " + name + "\r\n");
  if (!ReadReply(kExpectGeneric)) {
    Drop();
    return 0;
  }
  connected = 1;
  return 1;
}

int CSmtpClient::Disconnect() {
  if (connected == 0) return 1;
  Send("QUIT\r\n");
  const int result = ReadReply(kExpectQuit);
  Drop();
  connected = 0;
  return result;
}

int CSmtpClient::SendMail(COutgoingMessage* message) {
  if (connected == 0) {
    lastError = "Must be connected";
    return 0;
  }
  if (PrepareMessage(message) == 0) return 0;
  return Transmit(message) != 0 ? 1 : 0;
}

int CSmtpClient::PrepareMessage(COutgoingMessage* message) {
  if (message->GetRecipientCount(RecipientKind::To) == 0) {
    step = DeliveryStep::Rcpt;
    lastError = "No Recipients";
    return 0;
  }
  message->Compose();
  return 1;
}

int CSmtpClient::Transmit(COutgoingMessage* message) {
  if (connected == 0) {
    lastError = "Must be connected";
    return 0;
  }
  step = DeliveryStep::Mail;
  Send("MAIL From: <" + WithoutLineBreaks(message->from) + ">\r\n");
  if (!ReadReply(kExpectGeneric)) return 0;
  step = DeliveryStep::Rcpt;
  for (RecipientKind kind : kEnvelopeOrder) {
    for (const RecipientEntry& recipient : *message->List(kind)) {
      Send("RCPT TO: <" + WithoutLineBreaks(recipient.address) + ">\r\n");
      if (ReadReply(kExpectGeneric)) continue;
      // A refused recipient does not stop the mail; a reply that never
      // came has closed the connection, and the session ends here.
      if (lastReply.empty()) return 0;
      refusedRecipients.push_back({recipient.address, lastReply});
    }
  }
  step = DeliveryStep::Data;
  Send("DATA\r\n");
  if (!ReadReply(kExpectData)) return 0;
  step = DeliveryStep::Dot;
  // A connection that failed part-way takes no more chunks; the server may
  // still have said why before it went.
  StreamDataText(*message, [this](std::string_view chunk) { return Send(chunk); });
  return ReadReply(kExpectGeneric);
}

}  // namespace zel
