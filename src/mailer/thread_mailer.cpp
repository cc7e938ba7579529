// SPDX-License-Identifier: MIT
// Concurrency of the mailer
// -------------------------
// Host threads append jobs under the queue mutex; the one worker reads the
// front job under it, lets go, delivers with no lock held, and then removes
// the job and looks at the next one in a single hold of the mutex again.
// Only the worker removes jobs and hosts append at the end, so the front it
// read stays put while it delivers, and so do the jobs behind it, which
// the delivery may use (with smtp_reuse the next one's envelope can go
// ahead of it, and with CHUNKING several go at once, each reported and
// removed in order afterwards).
// The settings mutex guards server, port, profile, password and
// mapiLibrary; the worker copies them under it for each job. No thread ever
// holds both mutexes. `running`, `mode` and the queue's count are
// atomic words read without a lock: the design polls (every idlePollMs when
// idle, every fullQueuePollMs for a held caller), which also keeps it working
// when the mutexes are shared with other processes. A stop is also signalled
// through CWakeups, an event of this process, so that nobody waits out a
// poll for it; with the prompt wake-up so are each append (for the idle
// worker) and each removal (for held callers), the polls staying as the
// longest waits should a wake-up ever be missed.
//
// Drain clears `running` under the queue mutex, and AddJob appends only
// after finding it set under the same mutex: a job is either refused or
// seen by the draining worker, never left behind in the queue.
//
// The mutexes are shared with other processes, and one of them may hold
// a mutex for ever (stopped, say). Every wait for another process's hold
// ends at the drain's cut-off; past it a hold orders only the threads of
// this process, which is all the queue and the settings, this process's
// own memory, need. So no thread of ours waits past the bound, and every
// hold of the private part is short.
//
// Settings that could not be read at the start for a passing cause are
// read again by the worker before each mail (CLateSettings); while the
// cause lasts, the mail in hand waits in short pauses, within the drain's
// bound when one runs, as a queued mail would wait for its turn.
#include "mailer/thread_mailer.h"

#include <algorithm>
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
      settingsMutex_(std::move(mutexes.settings)) {
  // Another process may hold either mutex as long as it likes (a stopped
  // one, for ever): once the bound has run out, the stop goes on without it.
  queue_.Mutex().EndWaitsAt(&cutOff_);
  settingsMutex_->EndWaitsAt(&cutOff_);
}

CThreadMailer::~CThreadMailer() { settingsMutex_.reset(); }

bool CThreadMailer::StartThread() {
  if (thread_.Start([this] { Run(); })) return true;
  // Nothing would ever drain the queue.
  running.store(0);
  return false;
}

int CThreadMailer::AddJob(std::unique_ptr<CMailJob>& job) {
  // A worker that never started, or that belongs to the process this one
  // was forked from, would never drain the queue. Nothing is reported
  // there: in a forked child the log's own locks may have been held by a
  // thread the child does not have.
  if (!WorkerIsOurs()) {
    job.reset();
    return 0;
  }
  // A caller that comes after the stop is not counted, so that callers in a
  // loop cannot keep the stop waiting.
  if (running.load() == 0) {
    Refuse(job);
    return 0;
  }
  const CCallersInside::Scope inside(callers_);
  const int queued = Enqueue(job);
  // Inside the count still: once the stop has seen the count fall to 0,
  // the refused mail has been reported and only the returns are left.
  if (queued == 0) Refuse(job);
  return queued;
}

void CThreadMailer::Refuse(std::unique_ptr<CMailJob>& job) {
  Dropped(*job, DropReason::AfterDone);
  job.reset();
}

int CThreadMailer::Enqueue(std::unique_ptr<CMailJob>& job) {
  // Checked outside the lock: racing callers may take the queue a little
  // past the threshold; the limit holds callers back, it bounds nothing.
  for (;;) {
    const CWakeups::Count seen = wakeups_.Removed();
    if (running.load() == 0 || queue_.Count() < timings_.queueThreshold) break;
    wakeups_.WaitForRemoval(timings_.fullQueuePollMs, seen);
  }
  {
    QueueLock lock(queue_);
    if (running.load() == 0) return 0;
    queue_.Append(std::move(job));
  }
  if (timings_.promptWakeup) wakeups_.JobAppended();
  return 1;
}

void CThreadMailer::WaitForCallersToLeave() { callers_.WaitUntilNone(); }

void CThreadMailer::Drain(std::chrono::milliseconds bound) {
  if (drainStarted_.exchange(true)) return;
  cutOff_.Set(platform::CutOff::Clock::now() + bound);
  // The mode is kept for the drain before it is cleared, so that no pass
  // sees neither.
  drainMode_.store(mode.load());
  draining_.store(true);
  {
    QueueLock lock(queue_);
    running.store(0);
  }
  mode.store(kModeNone);
  wakeups_.Stop();
}

void CThreadMailer::CutOffNow() {
  cutOff_.Set(platform::CutOff::Clock::now());
  Drain(std::chrono::milliseconds(0));
}

void CThreadMailer::StopNow() {
  drainStarted_.store(true);  // and no drain after it
  draining_.store(false);
  running.store(0);
  mode.store(kModeNone);
  wakeups_.Stop();
}

int32_t CThreadMailer::ModeForNextJob() const {
  const int32_t now = mode.load();
  return draining_.load() ? drainMode_.load() : now;
}

CThreadMailer::Look CThreadMailer::LookLocked() {
  Look look;
  look.taking = running.load() != 0;
  look.count = std::min<std::size_t>(queue_.Count(), look.jobs.size());
  for (std::size_t i = 0; i < look.count; ++i) look.jobs[i] = queue_.At(static_cast<uint32_t>(i));
  look.front = look.count != 0 ? look.jobs[0] : nullptr;
  return look;
}

int CThreadMailer::Run() {
  CWakeups::Count seen = wakeups_.Appended();
  Look look;
  {
    QueueLock lock(queue_);
    look = LookLocked();
  }
  for (;;) {
    if (!look.taking && !draining_.load()) break;  // stopped: the queued jobs stay
    if (look.front == nullptr) {
      if (!look.taking) break;  // drained
      // Idle: a due retry first; the queue is looked at again right after.
      if (!RetryOneDue()) {
        CloseIdleConnections();
        wakeups_.WaitForAppend(timings_.idlePollMs, seen);
      }
      seen = wakeups_.Appended();
      QueueLock lock(queue_);
      look = LookLocked();
      continue;
    }
    if (!look.taking && cutOff_.Passed()) {
      DropQueued();
      break;
    }
    // Read before the look that DeliverFront ends with, so that a job
    // appended after that look cuts the next wait short.
    seen = wakeups_.Appended();
    look = DeliverFront(look);
    // At most one due retry after each queued mail, so that neither starves
    // the other; none once stopping, so that MAIL_Done waits for no retry.
    if (look.taking) RetryOneDue();
  }
  // A connection kept for a next mail that will not come says QUIT now,
  // within the drain's bound: its session's steps end at the cut-off.
  try {
    transport_.CloseConnections();
  } catch (...) {
  }
  return 0;
}

void CThreadMailer::CloseIdleConnections() {
  try {
    transport_.Idle();
  } catch (...) {
  }
}

bool CThreadMailer::RetryOneDue() {
  if (!retries_ || running.load() == 0) return false;
  try {
    // The spool's mails go only to the server the host sends to now.
    std::string smtpServer;
    uint32_t smtpPort = 0;
    if (mode.load() == kModeSmtp) {
      platform::NamedLock settings(*settingsMutex_);
      smtpServer = server;
      smtpPort = port;
    }
    return retries_->DeliverOneDue(transport_, smtpServer, smtpPort, cutOff_);
  } catch (...) {
    return false;  // the spool stays as it was; the queue goes on
  }
}

bool CThreadMailer::LateSettingsInForce() {
  if (lateRefused_) return false;
  if (!late_) return true;
  // A few seconds for a passing cause to pass; MAIL_Done's bound ends it
  // sooner, and a mail after this one waits again.
  constexpr int kReads = 10;
  constexpr std::chrono::milliseconds kPause{1000};
  for (int reads = 1;; ++reads) {
    switch (late_->Again(lateWhy_)) {
      case CLateSettings::Read::kInForce:
        late_.reset();
        lateWhy_.clear();
        return true;
      case CLateSettings::Read::kRefused:
        late_.reset();
        lateRefused_ = true;
        return false;
      case CLateSettings::Read::kPassing:
        break;
    }
    const bool stopped = running.load() == 0 && !draining_.load();
    if (reads >= kReads || stopped || cutOff_.Passed()) return false;
    PauseForSettings(kPause);
  }
}

void CThreadMailer::PauseForSettings(std::chrono::milliseconds pause) {
  using Clock = platform::CutOff::Clock;
  const Clock::time_point end = Clock::now() + pause;
  // Bounded in count as in time: a spurious wake-up only looks again.
  for (int looks = 0; looks < 1000; ++looks) {
    const Clock::time_point until = cutOff_.IsSet() ? std::min(end, cutOff_.When()) : end;
    const Clock::time_point now = Clock::now();
    if (now >= until || (running.load() == 0 && !draining_.load())) return;
    wakeups_.WaitForAnySignal(std::chrono::ceil<std::chrono::milliseconds>(until - now));
  }
}

void CThreadMailer::DropQueued() {
  for (;;) {
    std::unique_ptr<CMailJob> job;
    {
      QueueLock lock(queue_);
      if (queue_.Count() == 0) return;
      job = queue_.TakeFront();
    }
    Dropped(*job, DropReason::ShutdownBound);
  }
}

void CThreadMailer::Dropped(const CMailJob& job, DropReason reason) {
  if (report_) report_->Dropped(job, reason);
}

CThreadMailer::Look CThreadMailer::DeliverFront(const Look& look) {
  // Only this thread removes jobs, so the front and the jobs behind it stay
  // put while the lock is not held.
  const std::span<CMailJob* const> jobs(look.jobs.data(), look.count);
  std::size_t delivered = 1;
  // A delivery that throws counts as a failed one: the job is dropped like
  // any other, so it cannot hold the worker and every mail behind it. One
  // that throws before it reached a transport is not reported at all.
  try {
    DeliveryAttempt attempt{nullptr, {}, {}};
    const auto start = std::chrono::steady_clock::now();
    std::vector<DeliveryOutcome> outcomes;
    try {
      Deliver(jobs, attempt, outcomes);
    } catch (...) {
      if (attempt.mode == nullptr) throw;
      // The outcomes told before it stand; the mail in hand gets this one.
      if (outcomes.size() >= jobs.size()) outcomes.resize(jobs.size() - 1);
      DeliveryOutcome& outcome = outcomes.emplace_back();
      outcome.reply = "the delivery raised an exception";
      // It may have come after the mail went.
      outcome.failureClass = FailureClass::Unknown;
    }
    if (outcomes.empty() || outcomes.size() > jobs.size()) outcomes.resize(1);
    delivered = outcomes.size();
    attempt.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    for (std::size_t i = 0; i < delivered; ++i) {
      if (report_ && attempt.mode != nullptr) report_->Delivered(attempt, *jobs[i], outcomes[i]);
      if (attempt.mode == nullptr) Dropped(*jobs[i], DropReason::NoTransport);
    }
  } catch (...) {
  }
  Look after;
  {
    // One hold per delivery: the delivered jobs go and the next are looked at.
    QueueLock lock(queue_);
    for (std::size_t i = 0; i < delivered; ++i) queue_.RemoveFront();
    after = LookLocked();
  }
  if (timings_.promptWakeup) wakeups_.JobRemoved();
  return after;
}

// Delivers through the transport of the current mode; `attempt.mode` stays
// null when there is none.
void CThreadMailer::Deliver(std::span<CMailJob* const> jobs, DeliveryAttempt& attempt,
                            std::vector<DeliveryOutcome>& outcomes) {
  CMailJob& job = *jobs[0];
  const auto refused = [this] {
    DeliveryOutcome outcome;
    outcome.failedStep = DeliveryStep::Settings;
    // Until the settings are mended; a passing cause may be gone at the next try.
    outcome.failureClass = refuseEveryMail.empty() && !lateRefused_ ? FailureClass::Transient
                                                                    : FailureClass::Permanent;
    outcome.reply = refuseEveryMail.empty() ? lateWhy_ : refuseEveryMail;
    return outcome;
  };
  switch (ModeForNextJob()) {
    case kModeMapi: {
      std::string mapiProfile, mapiPassword;
      {
        platform::NamedLock settings(*settingsMutex_);
        mapiProfile = profile;
        mapiPassword = password;
        attempt.destination = mapiLibrary;
      }
      attempt.mode = "mapi";
      if (!refuseEveryMail.empty() || !LateSettingsInForce()) {
        outcomes.push_back(refused());
        return;
      }
      outcomes.push_back(
          transport_.SendViaMapi(serviceFlag_, mapiProfile, mapiPassword, job.to, job.subject, job.body));
      return;
    }
    case kModeSmtp: {
      std::string smtpServer;
      uint32_t smtpPort;
      {
        platform::NamedLock settings(*settingsMutex_);
        smtpServer = server;
        smtpPort = port;
      }
      attempt.mode = "smtp";
      attempt.server = smtpServer;
      attempt.port = smtpPort;
      attempt.destination = (smtpServer.find(':') != std::string::npos ? "[" + smtpServer + "]" : smtpServer) +
                            ":" + std::to_string(smtpPort);
      if (!refuseEveryMail.empty() || !LateSettingsInForce()) {
        outcomes.push_back(refused());
        return;
      }
      transport_.DeliverJobsViaSmtp(smtpServer, smtpPort, jobs, cutOff_, outcomes);
      return;
    }
    default:
      outcomes.emplace_back();  // no transport configured: the job is dropped unsent
  }
}

}  // namespace zel
