// Concurrency of the mailer
// -------------------------
// Host threads append jobs under the queue mutex; the one worker reads the
// front job under it, lets go, delivers with no lock held, and then removes
// the job under the mutex again. The settings mutex guards server, port,
// profile and password; the worker copies them under it for each job. No
// thread ever holds both mutexes. `running`, `mode` and the queue's count are
// atomic words read without a lock: the design polls (every idlePollMs when
// idle, every fullQueuePollMs for a held caller) rather than signals, which
// also keeps it working when the mutexes are shared with other processes.
#include "mailer/thread_mailer.h"

#include <chrono>

#include "platform/system.h"

namespace zel {

CThreadMailer::CThreadMailer(CTransport& transport, int serviceFlag, MailerTimings timings)
    : CThreadMailer(transport, serviceFlag, timings,
                    {std::make_unique<platform::NamedMutex>(CJobQueue::kMutexName),
                     std::make_unique<platform::NamedMutex>(kSettingsMutexName)}) {}

CThreadMailer::CThreadMailer(CTransport& transport, int serviceFlag, MailerTimings timings,
                             MailerMutexes mutexes)
    : transport_(transport),
      serviceFlag_(serviceFlag),
      timings_(timings),
      queue_(std::move(mutexes.queue)),
      settingsMutex_(std::move(mutexes.settings)) {}

CThreadMailer::~CThreadMailer() { settingsMutex_.reset(); }

bool CThreadMailer::StartThread() {
  return thread_.Start([this] { Run(); });
}

int CThreadMailer::AddJob(std::unique_ptr<CMailJob>& job) {
  if (running.load() == 0) return 0;
  // Checked outside the lock: racing callers may take the queue a little
  // past the threshold; the limit holds callers back, it bounds nothing.
  while (queue_.Count() >= timings_.queueThreshold) {
    platform::SleepMilliseconds(timings_.fullQueuePollMs);
    if (running.load() == 0) return 0;
  }
  QueueLock lock(queue_);
  queue_.Append(std::move(job));
  return 1;
}

int CThreadMailer::Run() {
  while (running.load() != 0) {
    uint32_t waiting;
    {
      QueueLock lock(queue_);
      waiting = queue_.Count();
    }
    if (waiting == 0) {
      platform::SleepMilliseconds(timings_.idlePollMs);
      continue;
    }
    DeliverFront();
  }
  return 0;
}

void CThreadMailer::DeliverFront() {
  CMailJob* job;
  {
    QueueLock lock(queue_);
    job = queue_.At(0);
  }
  // A delivery that throws counts as a failed one: the job is dropped like
  // any other, so it cannot hold the worker and every mail behind it. One
  // that throws before it reached a transport is not reported at all.
  try {
    DeliveryAttempt attempt{nullptr, {}, {}};
    const auto start = std::chrono::steady_clock::now();
    DeliveryOutcome outcome;
    try {
      outcome = Deliver(*job, attempt);
    } catch (...) {
      if (attempt.mode == nullptr) throw;
      outcome = DeliveryOutcome{};
      outcome.reply = "the delivery raised an exception";
    }
    attempt.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (report_ && attempt.mode != nullptr) report_->Delivered(attempt, *job, outcome);
    if (report_ && attempt.mode == nullptr) report_->Dropped(*job, DropReason::NoTransport);
  } catch (...) {
  }
  QueueLock lock(queue_);
  queue_.RemoveFront();
}

// Delivers through the transport of the current mode; `attempt.mode` stays
// null when there is none.
DeliveryOutcome CThreadMailer::Deliver(CMailJob& job, DeliveryAttempt& attempt) {
  switch (mode.load()) {
    case kModeMapi: {
      std::string mapiProfile, mapiPassword;
      {
        platform::NamedLock settings = SettingsLock();
        mapiProfile = profile;
        mapiPassword = password;
        attempt.destination = mapiLibrary;
      }
      attempt.mode = "mapi";
      return transport_.SendViaMapi(serviceFlag_, mapiProfile, mapiPassword, job.to, job.subject,
                                    job.body);
    }
    case kModeSmtp: {
      std::string smtpServer;
      uint32_t smtpPort;
      {
        platform::NamedLock settings = SettingsLock();
        smtpServer = server;
        smtpPort = port;
      }
      attempt.mode = "smtp";
      attempt.destination = (smtpServer.find(':') != std::string::npos ? "[" + smtpServer + "]" : smtpServer) +
                            ":" + std::to_string(smtpPort);
      return transport_.DeliverJobViaSmtp(smtpServer, smtpPort, job, smtpOptions);
    }
    default:
      return {};  // no transport configured: the job is dropped unsent
  }
}

}  // namespace zel
