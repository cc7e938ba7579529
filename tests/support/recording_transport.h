// SPDX-License-Identifier: MIT
// A transport for tests that records what the worker hands it and can hold
// each delivery until the test lets it go; a delivery whose subject is
// "throw" throws after being recorded. Any thread may call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "library/mailer_library.h"
#include "mailer/transport.h"
#include "support/files_and_waiting.h"

namespace zel::test {

struct Delivery {
  std::string via;  // "smtp" or "mapi"
  std::string server;
  unsigned port = 0;
  int serviceFlag = 0;
  std::string profile, password;
  std::string to, from, subject, body;
};

class RecordingTransport : public CTransport {
 public:
  int LoadMapiLibrary(const std::string& path) override {
    std::lock_guard lock(mutex_);
    boundPaths.push_back(path);
    return path == "bad" ? 0 : 1;
  }
  DeliveryOutcome SendViaMapi(int serviceFlag, const std::string& profile,
                              const std::string& password, const std::string& to,
                              const std::string& subject, const std::string& body) override {
    Record({"mapi", "", 0, serviceFlag, profile, password, to, "", subject, body});
    return {};
  }
  DeliveryOutcome DeliverJobViaSmtp(const std::string& server, unsigned port, CMailJob& job,
                                    const platform::CutOff&, const CMailJob*) override {
    Record({"smtp", server, port, 0, "", "", job.to, job.from, job.subject, job.body});
    return {};
  }
  DeliveryOutcome DeliverComposedViaSmtp(const std::string& server, unsigned port, ComposedMail& mail,
                                         const platform::CutOff&) override {
    std::string to;
    for (const std::string& r : mail.recipients) to += (to.empty() ? "" : ";") + r;
    Record({"smtp", server, port, 0, "", "", to, mail.from, "", mail.header + mail.body});
    return {};
  }

  // Deliveries wait in the transport until Release() (or ReleaseAll()).
  void HoldDeliveries() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void Release(int count = 1) {
    std::lock_guard lock(mutex_);
    released_ += count;
    changed_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  // Waits until `count` deliveries have started; false after 10 s.
  bool WaitForDeliveries(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return deliveries_.size() >= count; });
  }
  std::vector<Delivery> Deliveries() {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }

  std::vector<std::string> boundPaths;

 private:
  void Record(Delivery d) {
    std::unique_lock lock(mutex_);
    const bool throws = d.subject == "throw";
    deliveries_.push_back(std::move(d));
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holding_ || released_ > 0; });
    if (holding_) --released_;
    if (throws) throw std::runtime_error("delivery failed");
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
  bool holding_ = false;
  int released_ = 0;
};

// Mutex names of this test process alone, so that tests running side by
// side in other processes do not hold each other up.
inline MailerMutexes PrivateMutexes() {
  return {std::make_unique<platform::NamedMutex>(ProcessTestName("MQUEUE")),
          std::make_unique<platform::NamedMutex>(ProcessTestName("SETTINGS"))};
}

// The library object with short polling intervals (or `timings`) and
// private mutexes.
class TestLibrary : public CMailerLibrary {
 public:
  static constexpr MailerTimings kFast{5, 5, 10};
  explicit TestLibrary(CTransport& transport, MailerTimings timings = kFast)
      : CMailerLibrary(transport, timings) {}
  // The real transports, with the settings file's SMTP options as StartMailer reads them.
  explicit TestLibrary(CSystemTransport& transport, MailerTimings timings = kFast)
      : CMailerLibrary(transport, timings) {}
  ~TestLibrary() override { StopMailer(true); }

 protected:
  std::unique_ptr<CThreadMailer> MakeMailer(CTransport& transport, int flag,
                                            MailerTimings timings) override {
    return std::make_unique<CThreadMailer>(transport, flag, timings, PrivateMutexes());
  }
};

}  // namespace zel::test
