// SPDX-License-Identifier: MIT
// The library's one worker: it holds the transport settings and the job
// queue, accepts jobs from host threads (AddJob) and, on its own thread,
// delivers them one at a time through the transport of the current mode.
// Owned by the library object, which may leave it to a worker that is still
// running at process exit.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "mailer/delivery_report.h"
#include "mailer/job_queue.h"
#include "mailer/late_settings.h"
#include "mailer/retries.h"
#include "mailer/transport.h"
#include "mailer/unload_safety.h"
#include "mailer/wakeups.h"
#include "platform/cut_off.h"
#include "platform/named_mutex.h"
#include "platform/thread_annotations.h"
#include "platform/worker_thread.h"

namespace zel {

enum TransportMode : int32_t { kModeNone = 0, kModeMapi = 1, kModeSmtp = 2 };

// The polling design's figures and the shutdown bound; tests shorten them.
struct MailerTimings {
  // How long MAIL_Done lets the queued mails go on going out.
  static constexpr std::chrono::seconds kDefaultShutdownBound{30};

  unsigned idlePollMs = 300;      // the idle worker looks at its queue this often
  unsigned fullQueuePollMs = 200; // a held caller looks again this often
  uint32_t queueThreshold = 10;   // callers are held while this many jobs wait
  // From the first drain on, mails are still delivered until this has
  // passed; then the mail in hand is cut off and the rest are dropped.
  std::chrono::milliseconds shutdownBound = kDefaultShutdownBound;
  // Appending a job wakes the idle worker, removing one wakes the held
  // callers, at once; the two polls above stay the longest waits.
  bool promptWakeup = false;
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

  // Starts the worker thread running Run(). Host thread, once. When the
  // thread cannot be started, the mailer takes no mails.
  bool StartThread();
  // False in a process other than the one that started the worker (a
  // forked child), which leaves the inherited worker and everything it
  // shares alone; also when no worker was started. Takes no lock.
  bool WorkerIsOurs() const { return thread_.StartedInThisProcess(); }

  // Waits up to `milliseconds` for the worker to end. Host threads.
  platform::WaitResult WaitForThread(unsigned milliseconds) { return thread_.WaitForEnd(milliseconds); }
  bool ThreadRunning() const { return thread_.Running(); }
  const MailerTimings& Timings() const { return timings_; }
  // Leaves a running worker, and this object, to the process (see WorkerThread::Abandon).
  void AbandonThread() { thread_.Abandon(); }

  void LockSettings() ACQUIRE(*settingsMutex_) { settingsMutex_->Lock(); }
  void UnlockSettings() RELEASE(*settingsMutex_) { settingsMutex_->Unlock(); }
  // The settings lock, to hold for a scope with platform::NamedLock.
  platform::NamedMutex& SettingsMutex() RETURN_CAPABILITY(*settingsMutex_) { return *settingsMutex_; }

  // Host threads: 1 when queued (the queue owns the job), 0 when refused
  // because the mailer takes no more mails (the job is destroyed).
  int AddJob(std::unique_ptr<CMailJob>& job);

  // Host threads. Takes no more mails and lets the worker deliver the ones
  // queued, in order and in the mode of now, until the queue is empty or
  // `bound` from the first call has passed; the worker then ends. Later
  // calls change nothing.
  void Drain(std::chrono::milliseconds bound);
  // Host threads. As Drain with a bound that ends now, also after an
  // earlier Drain or StopNow: the mail in hand is cut off at its next
  // step and the queued ones are dropped as past the bound.
  void CutOffNow();
  // Host threads. Takes no more mails; the worker ends after the mail in
  // hand and the queued ones stay, also when a drain had begun; a later
  // Drain changes nothing.
  void StopNow();
  // Host threads, once the mailer takes no more mails: waits until no
  // caller is inside AddJob any more (each leaves at once, refused).
  void WaitForCallersToLeave();

  // The worker loop; returns 0 once stopped, or drained.
  int Run();

  // The transport the library object built for this mailer, kept as long
  // as the mailer (an abandoned worker keeps it); null keeps none. Host
  // thread, before StartThread.
  void KeepTransport(std::unique_ptr<CTransport> transport) { ownTransport_ = std::move(transport); }
  // Host threads bind MAPI through it.
  CTransport& Transport() { return transport_; }

  // What becomes of each mail is told here; none by default. Host thread,
  // before StartThread. The mailer owns it (an abandoned worker keeps it).
  void SetReport(std::unique_ptr<CDeliveryReport> report) { report_ = std::move(report); }
  // Mails to try again between the queued ones (a spool); none by default.
  // Host thread, before StartThread, or the worker once late settings came
  // into force; shared with the report.
  void SetRetries(std::shared_ptr<CRetries> retries) { retries_ = std::move(retries); }

  // Written by the library object: mode as a whole word, without a lock;
  // the five settings under LockSettings. `running` is 1 while mails are
  // taken; it is cleared by Drain (under the queue lock) and StopNow.
  std::atomic<int32_t> mode{kModeNone};
  std::atomic<int32_t> running{1};
  std::string server GUARDED_BY(*settingsMutex_);
  uint32_t port GUARDED_BY(*settingsMutex_) = 25;
  std::string profile GUARDED_BY(*settingsMutex_);
  std::string password GUARDED_BY(*settingsMutex_);
  std::string mapiLibrary GUARDED_BY(*settingsMutex_);  // the path that bound MAPI, for the log
  // Set before StartThread when the settings were refused: every mail then
  // fails at DeliveryStep::Settings with this reason, before its transport
  // is touched, and nothing of it is sent.
  std::string refuseEveryMail;
  // Instead, when the settings could not be read for a passing cause
  // (`why`): each mail waits for them, as DeliverFront's design note says.
  // Host thread, before StartThread.
  void SetLateSettings(std::unique_ptr<CLateSettings> late, std::string why) {
    late_ = std::move(late);
    lateWhy_ = std::move(why);
  }

  CJobQueue& Queue() { return queue_; }

 private:
  // AddJob's wait and append; 0 when refused.
  int Enqueue(std::unique_ptr<CMailJob>& job);
  void Refuse(std::unique_ptr<CMailJob>& job);
  // The front job, if any, and whether mails are still taken, as seen
  // under the queue lock. Worker thread.
  struct Look {
    CMailJob* front = nullptr;
    bool taking = true;
    // The queued jobs from the front on, at most kMostJobsAtOnce of them.
    std::array<CMailJob*, CTransport::kMostJobsAtOnce> jobs{};
    std::size_t count = 0;
  };
  Look LookLocked() REQUIRES(queue_.Mutex());
  // Delivers `front` (and, where the transport takes several at once, the
  // jobs behind it), removes what went and looks at the queue again.
  Look DeliverFront(const Look& look);
  // The mode for the next job: the one of the drain's start while draining.
  int32_t ModeForNextJob() const;
  // Drops every queued job (the bound has run out). Worker thread.
  void DropQueued();
  // Every mail dropped without a try passes here, just before it goes.
  void Dropped(const CMailJob& job, DropReason reason);
  // The outcomes of the first of `jobs` and of those the transport took
  // with it, in order.
  void Deliver(std::span<CMailJob* const> jobs, DeliveryAttempt& attempt, std::vector<DeliveryOutcome>& outcomes);
  // The transport's Idle, which may not throw out of the worker loop.
  void CloseIdleConnections();
  // One due retry, if any and while mails are taken; true when one went.
  bool RetryOneDue();
  // True once the late settings are in force (at once without any). Else
  // the mail in hand fails with lateWhy_: transient while the cause
  // passes, permanent once they were read and refused. Worker thread.
  bool LateSettingsInForce();
  // Waits up to `pause`, less once the drain's cut-off comes, less still
  // when StopNow ends the worker. Worker thread.
  void PauseForSettings(std::chrono::milliseconds pause);

  std::unique_ptr<CTransport> ownTransport_;  // when transport_ is the library's own
  CTransport& transport_;
  const int serviceFlag_;
  const MailerTimings timings_;
  // Set by Drain: the end of the bound. Before the mutexes, whose waits
  // for other processes end at it.
  platform::CutOff cutOff_;
  CJobQueue queue_;
  std::unique_ptr<platform::NamedMutex> settingsMutex_;
  std::unique_ptr<CDeliveryReport> report_;
  std::shared_ptr<CRetries> retries_;
  // Worker thread only, once started.
  std::unique_ptr<CLateSettings> late_;
  std::string lateWhy_;
  bool lateRefused_ = false;
  platform::WorkerThread thread_;
  CWakeups wakeups_;          // stopped by Drain and StopNow
  std::atomic<bool> drainStarted_{false};
  std::atomic<bool> draining_{false};  // cleared again by StopNow
  std::atomic<int32_t> drainMode_{kModeNone};
  CCallersInside callers_;  // inside AddJob: MAIL_Done returns after they left
};

}  // namespace zel
