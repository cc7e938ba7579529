// SPDX-License-Identifier: MIT

#include "library/mailer_library.h"

#include <mutex>
#include <new>

#include "library/delivery_reporter.h"
#include "library/session_options.h"
#include "platform/log_sink.h"
#include "platform/private_files.h"
#include "platform/system.h"

namespace zel {
namespace {

std::string Text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// A mailer left to its running worker, kept here for as long as the process.
std::atomic<CThreadMailer*> leftToTheWorker{nullptr};

// A TCP port is 16 bits; a larger one could only fail every mail later.
constexpr unsigned kHighestPort = 65535;

// Said once, where a log cannot be had.
void TellStandardError(const std::string& text) {
  platform::OpenStandardErrorLog()->Write("zelmail: " + text, true);
}

// The log, the dead-letter folder and the spool the settings ask for,
// behind one report; null when they ask for none, and the mailer reports
// nothing. What was wrong with the settings goes to the log, or to stderr
// when there is none: a user whose mails all fail must be able to learn why.
std::unique_ptr<CDeliveryReport> MakeReport(const LoadedSettings& loaded, std::shared_ptr<CSpool>& spool) {
  const Settings& settings = loaded.settings;
  std::unique_ptr<CDeliveryLog> log;
  if (!settings.log.empty()) {
    std::string why;
    log = CDeliveryLog::Open(settings.log, why);
    if (!log) TellStandardError(why + "; no delivery log");
  }
  const std::string consequence =
      loaded.refusalPasses ? "; read again before each mail, which waits for them" : "; every mail fails unsent";
  if (log) {
    std::string line = "settings file=" + (loaded.file.empty() ? std::string("none") : Field(loaded.file));
    if (!loaded.refusal.empty()) line += " refused=" + Quoted(loaded.refusal + consequence);
    log->Write(line, !loaded.refusal.empty());
    for (const std::string& note : loaded.notes) log->Write("settings problem=" + Quoted(note), true);
  } else {
    if (!loaded.refusal.empty()) TellStandardError("settings refused: " + loaded.refusal + consequence);
    for (const std::string& note : loaded.notes) TellStandardError("settings problem: " + note);
  }
  std::shared_ptr<CDeadLetters> deadLetters;
  if (!settings.deadLetterDir.empty()) {
    // Checked now to say so early; each mail is checked again as it is kept.
    std::string why;
    if (!platform::PreparePrivateDirectory(settings.deadLetterDir, why) && log)
      log->Write("settings problem=" + Quoted("dead_letter_dir " + settings.deadLetterDir + ": " + why), true);
    deadLetters = std::make_shared<CDeadLetters>(settings.deadLetterDir);
  }
  std::shared_ptr<CDeliveryLog> sharedLog = std::move(log);
  if (!settings.spool.dir.empty())
    spool = std::make_shared<CSpool>(settings.spool, SpoolIdentityOf(settings),
                                     KeepingOptions{settings.charset, settings.heloName}, sharedLog, deadLetters);
  std::unique_ptr<COutcomeChannel> outcomes;
  if (!loaded.outcomes.empty()) {
    std::string why;
    const bool named = settings.log == "stderr" || settings.log == "syslog" || settings.log == "debug";
    const std::string logTarget = !sharedLog ? "none" : named ? settings.log : "file";
    outcomes = COutcomeChannel::Open(loaded.outcomes, logTarget, why);
    if (!outcomes) TellStandardError("ZELMAIL_OUTCOMES " + loaded.outcomes + ": " + why + "; no outcome channel");
    if (outcomes && !loaded.refusal.empty())
      outcomes->WriteLine("settings refused=" + Quoted(loaded.refusal + consequence));
    if (outcomes)
      for (const std::string& note : loaded.notes) outcomes->WriteLine("settings problem=" + Quoted(note));
  }
  if (!sharedLog && !deadLetters && !spool && !outcomes) return nullptr;
  return std::make_unique<CLogAndDeadLetterReport>(std::move(sharedLog), std::move(deadLetters), settings.charset,
                                                   settings.heloName, spool, std::move(outcomes));
}

// The mailer's report while its settings may still come late: the one made
// at the start, then the one made from the settings once read. The worker
// replaces it; host threads report a refused mail through it.
class CReportInForce final : public CDeliveryReport {
 public:
  explicit CReportInForce(std::unique_ptr<CDeliveryReport> report) : report_(std::move(report)) {}
  void Replace(std::unique_ptr<CDeliveryReport> report) {
    std::unique_ptr<CDeliveryReport> old;
    std::lock_guard lock(mutex_);
    old.swap(report_);
    report_ = std::move(report);
  }
  void Delivered(const DeliveryAttempt& attempt, const CMailJob& job, const DeliveryOutcome& outcome) override {
    std::lock_guard lock(mutex_);
    if (report_) report_->Delivered(attempt, job, outcome);
  }
  void Dropped(const CMailJob& job, DropReason reason) override {
    std::lock_guard lock(mutex_);
    if (report_) report_->Dropped(job, reason);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<CDeliveryReport> report_;
};

// Settings that were out of reach for a passing cause at the start, read
// again on the worker as each mail comes. Once read, they are used as a
// start would have used them, but for MAIL_Done's bound, the wake-up and
// spool = all, which were settled with the mailer. Every object it touches
// belongs to the mailer, which outlives its worker.
class CLateSystemSettings final : public CLateSettings {
 public:
  CLateSystemSettings(CThreadMailer& mailer, CSystemTransport& transport, CReportInForce& report)
      : mailer_(mailer), transport_(transport), report_(report) {}

  Read Again(std::string& why) override {
    LoadedSettings loaded = LoadSystemSettings();
    why = loaded.refusal;
    if (loaded.refusalPasses) return Read::kPassing;
    std::shared_ptr<CSpool> spool;
    report_.Replace(MakeReport(loaded, spool));
    if (!loaded.refusal.empty()) return Read::kRefused;
    transport_.UseOptions(SessionOptions(loaded.settings));
    mailer_.SetRetries(std::move(spool));
    return Read::kInForce;
  }

 private:
  CThreadMailer& mailer_;
  CSystemTransport& transport_;
  CReportInForce& report_;
};

}  // namespace

CMailerLibrary::CMailerLibrary(CSystemTransport& transport, MailerTimings timings)
    : system_(&transport), given_(nullptr), timings_(timings) {}

CMailerLibrary::CMailerLibrary(CTransport& transport, MailerTimings timings)
    : system_(nullptr), given_(&transport), timings_(timings) {}

CMailerLibrary::~CMailerLibrary() {
  CThreadMailer* mailer = mailer_.exchange(nullptr);
  if (mailer == nullptr) return;
  if (mailer->ThreadRunning()) {
    // Joining here could deadlock with the dynamic loader, and freeing the
    // mailer would pull it from under its worker: the worker keeps it, and
    // its pinned module, until the process ends.
    mailer->AbandonThread();
    leftToTheWorker.store(mailer);
    return;
  }
  delete mailer;
}

std::unique_ptr<CThreadMailer> CMailerLibrary::MakeMailer(CTransport& transport, int flag,
                                                          MailerTimings timings) {
  return std::make_unique<CThreadMailer>(transport, flag, timings);
}

int CMailerLibrary::StartMailer(int flag) {
  // The parent's worker, if it had one, is not here; none is started.
  if (InForkedChild()) return Mailer() != nullptr ? 1 : 0;
  try {
    std::lock_guard lock(startMutex_);
    if (Mailer() != nullptr) return 1;
    serviceFlag_ = flag;
    const LoadedSettings loaded = ReadSettings();
    const Settings& settings = loaded.settings;
    MailerTimings timings = timings_;
    if (settings.shutdownSeconds) timings.shutdownBound = std::chrono::seconds(*settings.shutdownSeconds);
    if (settings.promptWakeup) timings.promptWakeup = true;
    std::unique_ptr<CSystemTransport> built;
    if (system_ != nullptr)
      built = std::make_unique<CSystemTransport>(system_->Timings(), SessionOptions(settings));
    std::unique_ptr<CThreadMailer> mailer = MakeMailer(built ? *built : *given_, flag, timings);
    if (loaded.refusalPasses && built) {
      // Not refused for good: each mail waits for the settings to be read.
      auto report = std::make_unique<CReportInForce>(MakeReport(loaded, spool_));
      mailer->SetLateSettings(std::make_unique<CLateSystemSettings>(*mailer, *built, *report), loaded.refusal);
      mailer->SetReport(std::move(report));
    } else {
      mailer->refuseEveryMail = loaded.refusal;
      mailer->SetReport(MakeReport(loaded, spool_));
    }
    mailer->KeepTransport(std::move(built));
    // What an earlier run left is picked up as soon as the worker starts;
    // never by a mailer whose settings were refused.
    if (loaded.refusal.empty()) mailer->SetRetries(spool_);
    mailer->StartThread();
    mailer_.store(mailer.release(), std::memory_order_release);
    return 1;
  } catch (...) {
    return 0;
  }
}

int CMailerLibrary::ConfigureSmtp(const char* server, unsigned port) {
  try {
    CThreadMailer* mailer = Mailer();
    if (mailer == nullptr || InForkedChild()) return 0;
    if (server == nullptr || *server == '\0' || port > kHighestPort) return 0;
    std::string host(server);
    platform::NamedLock lock(mailer->SettingsMutex());
    mailer->server.swap(host);
    mailer->port = port != 0 ? port : 25;
    mailer->mode.store(kModeSmtp);
    return 1;
  } catch (...) {
    return 0;
  }
}

int CMailerLibrary::ConfigureMapi(const char* path, const char* profile, const char* password) {
  try {
    CThreadMailer* mailer = Mailer();
    if (mailer == nullptr || InForkedChild()) return 0;
    if (mailer->Transport().LoadMapiLibrary(Text(path)) == 0) return 0;
    std::string newProfile = Text(profile), newPassword = Text(password);
    platform::NamedLock lock(mailer->SettingsMutex());
    mailer->profile.swap(newProfile);
    mailer->password.swap(newPassword);
    if (mailer->mapiLibrary.empty()) mailer->mapiLibrary = Text(path);  // the first binding stays
    mailer->mode.store(kModeMapi);
    return 1;
  } catch (...) {
    return 0;
  }
}

int CMailerLibrary::QueueMail(const char* to, const char* from, const char* subject,
                              const char* body) {
  try {
    CThreadMailer* mailer = Mailer();
    if (to == nullptr || *to == '\0' || mailer == nullptr || InForkedChild()) return 0;
    auto job = std::make_unique<CMailJob>(to, Text(from), Text(subject), Text(body));
    job->number = mailsTaken_.fetch_add(1) + 1;
    // spool = all: on disk before the host gets its answer, so that a host
    // that is killed loses nothing it queued. Only for SMTP, whose retries
    // send the kept bytes; a mail refused below stays in the spool.
    if (spool_ && spool_->Settings().all && mailer->mode.load() == kModeSmtp && mailer->WorkerIsOurs() &&
        mailer->running.load() != 0 && mailer->refuseEveryMail.empty()) {
      std::string server;
      unsigned port;
      {
        platform::NamedLock lock(mailer->SettingsMutex());
        server = mailer->server;
        port = mailer->port;
      }
      spool_->Accept(*job, server, port);
    }
    mailer->AddJob(job);  // a refused job is destroyed there
  } catch (...) {
  }
  return 0;
}

void CMailerLibrary::StopMailer(bool wait) {
  CThreadMailer* mailer = Mailer();
  // In a forked child the worker is the parent's: there is nothing to stop,
  // and its locks may have been held by threads the child does not have.
  if (mailer == nullptr || InForkedChild() || !mailer->WorkerIsOurs()) return;
  if (!wait) {
    mailer->StopNow();
    return;
  }
  mailer->Drain(mailer->Timings().shutdownBound);
  while (mailer->WaitForThread(100) == platform::WaitResult::TimedOut)
    platform::PumpPendingMessages();
  // Every mail the stop refused is reported (log, dead letters) before
  // MAIL_Done returns. A released caller may still be on its way out of
  // the export: the host knows its own threads have returned before it
  // unloads, as with any library.
  mailer->WaitForCallersToLeave();
}

}  // namespace zel
