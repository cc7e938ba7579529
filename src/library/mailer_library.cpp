#include "library/mailer_library.h"

#include <new>

#include "platform/system.h"

namespace zel {
namespace {

std::string Text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

}  // namespace

CMailerLibrary::CMailerLibrary(CTransport& transport, MailerTimings timings)
    : transport_(transport), timings_(timings) {}

CMailerLibrary::~CMailerLibrary() {
  if (mailer_ && mailer_->ThreadRunning()) {
    // Joining here could deadlock with the dynamic loader, and freeing the
    // mailer would pull it from under its worker: the worker keeps it, and
    // its pinned module, until the process ends.
    mailer_->AbandonThread();
    (void)mailer_.release();
  }
}

std::unique_ptr<CThreadMailer> CMailerLibrary::MakeMailer(CTransport& transport, int flag,
                                                          MailerTimings timings) {
  return std::make_unique<CThreadMailer>(transport, flag, timings);
}

int CMailerLibrary::StartMailer(int flag) {
  try {
    if (mailer_) return 1;
    serviceFlag_ = flag;
    mailer_ = MakeMailer(transport_, flag, timings_);
    mailer_->StartThread();
    return 1;
  } catch (...) {
    return 0;
  }
}

int CMailerLibrary::ConfigureSmtp(const char* server, unsigned port) {
  try {
    if (!mailer_ || server == nullptr || *server == '\0') return 0;
    std::string host(server);
    platform::NamedLock lock = mailer_->SettingsLock();
    mailer_->server.swap(host);
    mailer_->port = port != 0 ? port : 25;
    mailer_->mode.store(kModeSmtp);
    return 1;
  } catch (...) {
    return 0;
  }
}

int CMailerLibrary::ConfigureMapi(const char* path, const char* profile, const char* password) {
  try {
    if (!mailer_) return 0;
    if (transport_.LoadMapiLibrary(Text(path)) == 0) return 0;
    std::string newProfile = Text(profile), newPassword = Text(password);
    platform::NamedLock lock = mailer_->SettingsLock();
    mailer_->profile.swap(newProfile);
    mailer_->password.swap(newPassword);
    mailer_->mode.store(kModeMapi);
    return 1;
  } catch (...) {
    return 0;
  }
}

int CMailerLibrary::QueueMail(const char* to, const char* from, const char* subject,
                              const char* body) {
  try {
    if (to == nullptr || *to == '\0' || !mailer_) return 0;
    auto job = std::make_unique<CMailJob>(to, Text(from), Text(subject), Text(body));
    mailer_->AddJob(job);  // a refused job is destroyed with `job`
  } catch (...) {
  }
  return 0;
}

void CMailerLibrary::StopMailer(bool wait) {
  if (!mailer_) return;
  mailer_->running.store(0);
  mailer_->mode.store(kModeNone);
  if (!wait) return;
  while (mailer_->WaitForThread(100) == platform::WaitResult::TimedOut)
    platform::PumpPendingMessages();
}

}  // namespace zel
