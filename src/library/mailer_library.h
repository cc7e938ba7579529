// SPDX-License-Identifier: MIT
// The library's single application object: it owns the mailer, remembers
// the service flag, and starts and stops the mailer. Any host thread may
// call; no operation lets an exception out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "library/settings.h"
#include "library/spool.h"
#include "library/system_transport.h"
#include "mailer/thread_mailer.h"
#include "mailer/transport.h"
#include "platform/process_environment.h"

namespace zel {

class CMailerLibrary {
 public:
  // The real transports: StartMailer gives the mailer one with the time
  // limits of `transport` and the settings file's SMTP options.
  explicit CMailerLibrary(CSystemTransport& transport = SystemTransport(), MailerTimings timings = {});
  // A transport of the caller's, used as it is; it outlives the mailer.
  explicit CMailerLibrary(CTransport& transport, MailerTimings timings = {});
  // Destroys the mailer; one whose worker still runs is left to the worker.
  virtual ~CMailerLibrary();
  CMailerLibrary(const CMailerLibrary&) = delete;
  CMailerLibrary& operator=(const CMailerLibrary&) = delete;

  bool InitInstance() { return true; }
  void ExitInstance() { StopMailer(false); }

  int StartMailer(int flag);
  int ConfigureSmtp(const char* server, unsigned port);
  int ConfigureMapi(const char* path, const char* profile, const char* password);
  // Queues one mail; always 0.
  int QueueMail(const char* to, const char* from, const char* subject, const char* body);
  // With `wait` (MAIL_Done): takes no more mails, lets the queued ones go
  // out within the shutdown bound and waits for the worker to end. Without
  // (unload): the worker ends after the mail in hand; no waiting.
  void StopMailer(bool wait);

  int ServiceFlag() const { return serviceFlag_; }
  // True in a process forked from the one that made this object. There
  // every lock of the library may have been held by a thread the child
  // does not have: no call takes one, each refuses at once.
  bool InForkedChild() const { return platform::ProcessIdentity() != madeIn_; }
  CThreadMailer* Mailer() const { return mailer_.load(std::memory_order_acquire); }

 protected:
  // Makes the mailer; tests give it private mutexes.
  virtual std::unique_ptr<CThreadMailer> MakeMailer(CTransport& transport, int flag,
                                                    MailerTimings timings);
  // Finds and reads the settings file; tests hand in their own.
  virtual LoadedSettings ReadSettings() { return LoadSystemSettings(); }

 private:
  // One of the two is set: the real transports' time limits, or the
  // caller's transport.
  const CSystemTransport* const system_;
  CTransport* const given_;
  const MailerTimings timings_;
  const std::uint64_t madeIn_ = platform::ProcessIdentity();
  // Host threads may race to start the mailer; the first one makes it, and
  // every caller afterwards sees it through the atomic pointer. Owned.
  std::mutex startMutex_;
  int serviceFlag_ = 0;
  std::atomic<CThreadMailer*> mailer_{nullptr};
  // Mailers stopped for good and replaced by a fresh one (StartMailer),
  // kept while a host thread may still look at one. Under startMutex_.
  std::vector<std::unique_ptr<CThreadMailer>> replaced_;
  // Numbers the mails handed over, for the outcome channel.
  std::atomic<std::uint64_t> mailsTaken_{0};
  // Set with the mailer, before it is published; null without spool_dir.
  std::shared_ptr<CSpool> spool_;
};

}  // namespace zel
