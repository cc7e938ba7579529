// SPDX-License-Identifier: MIT

#include "smtp/smtp_connections.h"

#include <utility>

namespace zel {

// Keeps at most one SMTP session open between mails: Take empties the slot and hands the session
// over, GiveBack refills it or ends the session. The mail count stays behind meanwhile, so a
// reused session goes on counting towards its limit. A session matches by server, port and the
// cut-off's address.
CSmtpConnections::~CSmtpConnections() {
  // The cut-off this session was made with may be gone by now.
  if (client_) client_->CloseNow();
}

std::unique_ptr<CSmtpClient> CSmtpConnections::Take(const std::string& server, unsigned port,
                                                    const platform::CutOff* cutOff) {
  if (!client_) return nullptr;
  if (client_->host != server || client_->port != port || cutOff_ != cutOff) {
    CloseAll();
    return nullptr;
  }
  std::unique_ptr<CSmtpClient> client = std::move(client_);
  if (!client->BeginNextMail(lastFailed_)) {
    mails_ = 0;
    return nullptr;
  }
  return client;
}

unsigned CSmtpConnections::ChunkingRoom(const std::string& server, unsigned port,
                                        const platform::CutOff* cutOff) const {
  if (!client_ || client_->host != server || client_->port != port || cutOff_ != cutOff || !client_->SendsChunks())
    return 0;
  // Without the test, the unsigned subtraction could wrap round to a huge room.
  return mails_ < reuse_.maxMails ? reuse_.maxMails - mails_ : 0;
}

void CSmtpConnections::GiveBack(std::unique_ptr<CSmtpClient> client, const platform::CutOff* cutOff, bool sent,
                                bool reused, unsigned mails) {
  // After Take the slot is empty, so this returns early and mails_ survives for a reused session.
  CloseAll();  // only one is kept
  if (!reused) mails_ = 0;
  mails_ += mails;
  // With maxMails 10, a reused session at 9 reaches 10 here and is ended.
  if (reuse_.enabled && mails_ < reuse_.maxMails && client->CanCarryAnother() &&
      (cutOff == nullptr || !cutOff->Passed())) {
    client_ = std::move(client);
    cutOff_ = cutOff;
    lastFailed_ = !sent;
    lastUse_ = Clock::now();
    return;
  }
  client->Disconnect();
  mails_ = 0;
}

void CSmtpConnections::CloseIfIdle(Clock::time_point now) {
  if (client_ && now - lastUse_ >= reuse_.idle) CloseAll();
}

void CSmtpConnections::CloseAll() {
  if (!client_) return;
  client_->Disconnect();
  client_.reset();
  mails_ = 0;
}

}  // namespace zel
