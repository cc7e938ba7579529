// The library's one worker: it holds the transport settings and the job
// queue, accepts jobs from host threads (AddJob) and, on its own thread,
// delivers them one at a time through the transport of the current mode.
// Owned by the library object, which may leave it to a worker that is still
// running at process exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "mailer/delivery_report.h"
#include "mailer/job_queue.h"
#include "mailer/transport.h"
#include "platform/named_mutex.h"
#include "platform/worker_thread.h"

namespace zel {

enum TransportMode : int32_t { kModeNone = 0, kModeMapi = 1, kModeSmtp = 2 };

// The polling design's figures; tests shorten them.
struct MailerTimings {
  unsigned idlePollMs = 300;      // the idle worker looks at its queue this often
  unsigned fullQueuePollMs = 200; // a held caller looks again this often
  uint32_t queueThreshold = 10;   // callers are held while this many jobs wait
};

// The queue and settings mutexes; tests name them apart from the real ones.
struct MailerMutexes {
  std::unique_ptr<platform::NamedMutex> queue;
  std::unique_ptr<platform::NamedMutex> settings;
};

class CThreadMailer {
 public:
  static constexpr const char* kSettingsMutexName = "ZEL_MAILER_MAIN_THREAD";

  CThreadMailer(CTransport& transport, int serviceFlag, MailerTimings timings = {});
  CThreadMailer(CTransport& transport, int serviceFlag, MailerTimings timings,
                MailerMutexes mutexes);
  virtual ~CThreadMailer();  // The worker must have ended; queued jobs are destroyed unsent.
  CThreadMailer(const CThreadMailer&) = delete;
  CThreadMailer& operator=(const CThreadMailer&) = delete;

  // Starts the worker thread running Run(). Host thread, once.
  bool StartThread();
  // Waits up to `milliseconds` for the worker to end. Host threads.
  platform::WaitResult WaitForThread(unsigned milliseconds) { return thread_.WaitForEnd(milliseconds); }
  bool ThreadRunning() const { return thread_.Running(); }
  // Leaves a running worker, and this object, to the process (see WorkerThread::Abandon).
  void AbandonThread() { thread_.Abandon(); }

  void LockSettings() { settingsMutex_->Lock(); }
  void UnlockSettings() { settingsMutex_->Unlock(); }
  // The settings lock, held for a scope.
  platform::NamedLock SettingsLock() { return platform::NamedLock(*settingsMutex_); }

  // Host threads: 1 when queued (the queue owns the job), 0 when refused
  // because the worker is not running (the job comes back to the caller).
  int AddJob(std::unique_ptr<CMailJob>& job);

  // The worker loop; returns 0 once `running` is cleared.
  int Run();

  // What becomes of each mail is told here; none by default. Host thread,
  // before StartThread. The mailer owns it (an abandoned worker keeps it).
  void SetReport(std::unique_ptr<CDeliveryReport> report) { report_ = std::move(report); }
  CDeliveryReport* Report() const { return report_.get(); }

  // Written by the library object: mode and running as whole words, without
  // a lock; the four settings under LockSettings.
  std::atomic<int32_t> mode{kModeNone};
  std::atomic<int32_t> running{1};
  std::string server;
  uint32_t port = 25;
  std::string profile;
  std::string password;
  std::string mapiLibrary;  // the path that bound MAPI, for the log
  // From the settings file; written before StartThread, read by the worker.
  SmtpOptions smtpOptions;

  CJobQueue& Queue() { return queue_; }

 private:
  void DeliverFront();
  DeliveryOutcome Deliver(CMailJob& job, DeliveryAttempt& attempt);

  CTransport& transport_;
  const int serviceFlag_;
  const MailerTimings timings_;
  CJobQueue queue_;
  std::unique_ptr<platform::NamedMutex> settingsMutex_;
  std::unique_ptr<CDeliveryReport> report_;
  platform::WorkerThread thread_;
};

}  // namespace zel
