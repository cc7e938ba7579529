// SPDX-License-Identifier: MIT
// The library object and its mailer, with a recording transport in place
// of SMTP and MAPI and the polling intervals shortened; every case runs
// with the polling worker and with the prompt wake-up.
#include <gtest/gtest.h>

#include <future>
#include <span>
#include <thread>

#include "support/recording_transport.h"

namespace zel {
namespace {

using test::Delivery;
using test::RecordingTransport;
using test::TestLibrary;

class MailerTest : public ::testing::TestWithParam<bool> {
 protected:
  // `timings` with the wake-up of this run.
  static MailerTimings Timings(MailerTimings timings = TestLibrary::kFast) {
    timings.promptWakeup = GetParam();
    return timings;
  }

  // Waits until the worker has taken every queued job off the queue.
  bool Drained() {
    for (int i = 0; i < 2000; ++i) {
      if (library.Mailer()->Queue().Count() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  RecordingTransport transport;
  TestLibrary library{transport, Timings()};
};

TEST_P(MailerTest, EveryCallIsRefusedBeforeTheMailerStarts) {
  EXPECT_EQ(library.ConfigureSmtp("mail.example", 25), 0);
  EXPECT_EQ(library.ConfigureMapi("good", "", ""), 0);
  EXPECT_EQ(library.QueueMail("a@example", "b", "c", "d"), 0);
  EXPECT_TRUE(transport.boundPaths.empty());
  library.StopMailer(true);  // returns at once
  EXPECT_EQ(library.Mailer(), nullptr);
}

TEST_P(MailerTest, StartingTwiceKeepsTheFirstServiceFlag) {
  EXPECT_EQ(library.StartMailer(0), 1);
  EXPECT_EQ(library.StartMailer(1), 1);
  EXPECT_EQ(library.ServiceFlag(), 0);
}

TEST_P(MailerTest, HostThreadsRacingToStartMakeOneMailer) {
  std::vector<std::thread> hosts;
  std::vector<CThreadMailer*> seen(8);
  for (int i = 0; i < 8; ++i)
    hosts.emplace_back([&, i] {
      EXPECT_EQ(library.StartMailer(i), 1);
      seen[i] = library.Mailer();
    });
  for (auto& t : hosts) t.join();
  for (CThreadMailer* m : seen) EXPECT_EQ(m, seen[0]);
}

// The settings as the worker would copy them, under their lock.
std::pair<std::string, uint32_t> SmtpOf(CThreadMailer& mailer) {
  platform::NamedLock lock(mailer.SettingsMutex());
  return {mailer.server, mailer.port};
}

TEST_P(MailerTest, SmtpSettings) {
  ASSERT_EQ(library.StartMailer(0), 1);
  EXPECT_EQ(library.ConfigureSmtp("", 2525), 0);
  EXPECT_EQ(library.ConfigureSmtp(nullptr, 2525), 0);
  EXPECT_EQ(library.Mailer()->mode.load(), kModeNone);
  EXPECT_EQ(library.ConfigureSmtp("mail.example", 0), 1);
  EXPECT_EQ(library.Mailer()->mode.load(), kModeSmtp);
  EXPECT_EQ(SmtpOf(*library.Mailer()).second, 25u);
  EXPECT_EQ(library.ConfigureSmtp("other.example", 2525), 1);
  EXPECT_EQ(SmtpOf(*library.Mailer()), std::make_pair(std::string("other.example"), 2525u));
  // A port that TCP cannot have is refused like an empty name.
  EXPECT_EQ(library.ConfigureSmtp("third.example", 65535), 1);
  for (unsigned bad : {65536u, 65536u + 25u, 4294967295u}) {
    EXPECT_EQ(library.ConfigureSmtp("bad.example", bad), 0) << bad;
    EXPECT_EQ(SmtpOf(*library.Mailer()), std::make_pair(std::string("third.example"), 65535u));
  }
}

TEST_P(MailerTest, MapiSettingsOnlyAfterTheLibraryIsBound) {
  ASSERT_EQ(library.StartMailer(1), 1);
  ASSERT_EQ(library.ConfigureSmtp("mail.example", 25), 1);
  EXPECT_EQ(library.ConfigureMapi("bad", "p", "w"), 0);
  EXPECT_EQ(library.Mailer()->mode.load(), kModeSmtp);
  EXPECT_EQ(library.ConfigureMapi(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(transport.boundPaths.back(), "");
  EXPECT_EQ(library.Mailer()->mode.load(), kModeMapi);
}

TEST_P(MailerTest, JobsGoOutInOrderWithTheSettingsOfTheirTime) {
  ASSERT_EQ(library.StartMailer(1), 1);
  transport.HoldDeliveries();
  ASSERT_EQ(library.ConfigureSmtp("mail.example", 2525), 1);
  EXPECT_EQ(library.QueueMail("one@example", nullptr, "first", nullptr), 0);
  EXPECT_EQ(library.QueueMail("two@example", "me@example", "second", "body"), 0);
  ASSERT_TRUE(transport.WaitForDeliveries(1));
  // The job in hand keeps its transport; the next one takes the new mode.
  ASSERT_EQ(library.ConfigureMapi("good", "profile", "secret"), 1);
  transport.ReleaseAll();
  ASSERT_TRUE(transport.WaitForDeliveries(2));
  ASSERT_TRUE(Drained());

  const auto d = transport.Deliveries();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].via, "smtp");
  EXPECT_EQ(d[0].server, "mail.example");
  EXPECT_EQ(d[0].port, 2525u);
  EXPECT_EQ(d[0].to, "one@example");
  EXPECT_EQ(d[0].from, "");
  EXPECT_EQ(d[0].body, "");
  EXPECT_EQ(d[1].via, "mapi");
  EXPECT_EQ(d[1].serviceFlag, 1);
  EXPECT_EQ(d[1].profile, "profile");
  EXPECT_EQ(d[1].password, "secret");
  EXPECT_EQ(d[1].to, "two@example");
  EXPECT_EQ(d[1].subject, "second");
  EXPECT_EQ(d[1].body, "body");
}

TEST_P(MailerTest, NullOrEmptyRecipientsQueueNothing) {
  ASSERT_EQ(library.StartMailer(0), 1);
  transport.HoldDeliveries();
  EXPECT_EQ(library.QueueMail(nullptr, "a", "b", "c"), 0);
  EXPECT_EQ(library.QueueMail("", "a", "b", "c"), 0);
  EXPECT_EQ(library.Mailer()->Queue().Count(), 0u);
}

TEST_P(MailerTest, ModeNoneDropsJobsWithoutDelivering) {
  ASSERT_EQ(library.StartMailer(0), 1);
  for (int i = 0; i < 3; ++i) library.QueueMail("a@example", "", "", "");
  ASSERT_TRUE(Drained());
  EXPECT_TRUE(transport.Deliveries().empty());
}

TEST_P(MailerTest, ADeliveryThatThrowsDropsItsJobAndTheNextGoesOut) {
  ASSERT_EQ(library.StartMailer(0), 1);
  ASSERT_EQ(library.ConfigureSmtp("mail.example", 25), 1);
  library.QueueMail("a@example", "", "throw", "");
  library.QueueMail("b@example", "", "next", "");
  ASSERT_TRUE(transport.WaitForDeliveries(2));
  ASSERT_TRUE(Drained());
  const auto d = transport.Deliveries();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].subject, "next");
}

TEST_P(MailerTest, AFullQueueHoldsTheCallerUntilTheWorkerTakesAJob) {
  ASSERT_EQ(library.StartMailer(0), 1);
  ASSERT_EQ(library.ConfigureSmtp("mail.example", 25), 1);
  transport.HoldDeliveries();
  library.QueueMail("held@example", "", "in hand", "");
  ASSERT_TRUE(transport.WaitForDeliveries(1));
  for (int i = 0; i < 9; ++i) library.QueueMail("q@example", "", "", "");
  ASSERT_EQ(library.Mailer()->Queue().Count(), 10u);

  auto eleventh = std::async(std::launch::async, [&] { library.QueueMail("11@example", "", "", ""); });
  EXPECT_EQ(eleventh.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  transport.Release();  // the job in hand ends and leaves the queue
  eleventh.get();
  transport.ReleaseAll();
  ASSERT_TRUE(transport.WaitForDeliveries(11));
}

TEST_P(MailerTest, DoneReleasesAHeldCallerRefusedAndDeliversTheQueueInItsMode) {
  // A held caller looks again only after an hour: only the stop can let it go.
  TestLibrary slowLooks(transport, Timings({5, 3600 * 1000, 10}));
  ASSERT_EQ(slowLooks.StartMailer(0), 1);
  ASSERT_EQ(slowLooks.ConfigureSmtp("mail.example", 25), 1);
  transport.HoldDeliveries();
  for (int i = 0; i < 10; ++i) slowLooks.QueueMail("q@example", "", std::to_string(i).c_str(), "");
  ASSERT_TRUE(transport.WaitForDeliveries(1));
  auto held = std::async(std::launch::async, [&] { slowLooks.QueueMail("late@example", "", "", ""); });
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);

  auto done = std::async(std::launch::async, [&] { slowLooks.StopMailer(true); });
  // Refused as soon as the mailer stops taking mails, with the worker busy.
  ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A switch of mode after MAIL_Done does not change how the queue goes out.
  ASSERT_EQ(slowLooks.ConfigureMapi("good", "", ""), 1);
  transport.ReleaseAll();
  done.get();
  EXPECT_FALSE(slowLooks.Mailer()->ThreadRunning());
  const auto d = transport.Deliveries();
  ASSERT_EQ(d.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(d[i].subject, std::to_string(i));
    EXPECT_EQ(d[i].via, "smtp");
  }
  EXPECT_EQ(slowLooks.Mailer()->Queue().Count(), 0u);
}

TEST_P(MailerTest, PastTheBoundNoFurtherMailStartsAndTheRestAreDropped) {
  TestLibrary bounded(transport, Timings({5, 5, 10, std::chrono::hours(1)}));
  ASSERT_EQ(bounded.StartMailer(0), 1);
  ASSERT_EQ(bounded.ConfigureSmtp("mail.example", 25), 1);
  transport.HoldDeliveries();
  for (int i = 0; i < 5; ++i) bounded.QueueMail("q@example", "", "", "");
  ASSERT_TRUE(transport.WaitForDeliveries(1));
  // The drain starts (and its bound is gone) while the first is in hand;
  // MAIL_Done's own later call changes nothing.
  bounded.Mailer()->Drain(std::chrono::milliseconds(0));
  transport.ReleaseAll();
  bounded.StopMailer(true);
  EXPECT_EQ(transport.Deliveries().size(), 1u);
  EXPECT_EQ(bounded.Mailer()->Queue().Count(), 0u);
}

// Several host threads stopping at once: one reaps the worker, the others
// wait for that; idle, and with a mail in hand.
TEST_P(MailerTest, EightThreadsCallingDoneAtOnce) {
  for (bool inHand : {false, true}) {
    for (int cycle = 0; cycle < 150; ++cycle) {
      SCOPED_TRACE(testing::Message() << "in hand " << inHand << ", cycle " << cycle);
      RecordingTransport local;
      TestLibrary lib(local, Timings());
      ASSERT_EQ(lib.StartMailer(0), 1);
      if (inHand) {
        ASSERT_EQ(lib.ConfigureSmtp("mail.example", 25), 1);
        local.HoldDeliveries();
        lib.QueueMail("q@example", "", "", "");
        ASSERT_TRUE(local.WaitForDeliveries(1));
      }
      std::vector<std::thread> hosts;
      for (int i = 0; i < 8; ++i) hosts.emplace_back([&] { lib.StopMailer(true); });
      if (inHand) local.ReleaseAll();
      for (auto& t : hosts) t.join();
      EXPECT_FALSE(lib.Mailer()->ThreadRunning());
      EXPECT_EQ(local.Deliveries().size(), inHand ? 1u : 0u);
    }
  }
}

TEST_P(MailerTest, UnloadStopsAfterTheMailInHandAndLeavesTheQueue) {
  ASSERT_EQ(library.StartMailer(0), 1);
  ASSERT_EQ(library.ConfigureSmtp("mail.example", 25), 1);
  transport.HoldDeliveries();
  for (int i = 0; i < 4; ++i) library.QueueMail("q@example", "", "", "");
  ASSERT_TRUE(transport.WaitForDeliveries(1));
  library.StopMailer(false);
  transport.ReleaseAll();
  EXPECT_EQ(library.Mailer()->WaitForThread(10000), platform::WaitResult::Ended);
  EXPECT_EQ(transport.Deliveries().size(), 1u);
  EXPECT_EQ(library.Mailer()->Queue().Count(), 3u);
}

TEST_P(MailerTest, AfterDoneNothingStartsOrQueuesAgain) {
  ASSERT_EQ(library.StartMailer(0), 1);
  library.StopMailer(true);
  library.StopMailer(true);  // the first wait already saw the thread end
  CThreadMailer* mailer = library.Mailer();
  EXPECT_EQ(library.StartMailer(1), 1);
  EXPECT_EQ(library.Mailer(), mailer);
  EXPECT_FALSE(mailer->ThreadRunning());
  EXPECT_EQ(library.ConfigureSmtp("mail.example", 25), 1);
  EXPECT_EQ(library.QueueMail("a@example", "", "", ""), 0);
  EXPECT_EQ(mailer->Queue().Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Wakeup, MailerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Prompt" : "Poll";
                         });

// Settings out of reach at the start for a passing cause: each mail waits
// for them, read again before each try; once read they stand, and a
// refusal found then stands for every later mail. A cause that does not
// pass ends at MAIL_Done's bound with the mail failed for now, never sent.
// A mailer of its own, reporting to `report`, started in SMTP mode.
bool StartSmtp(CThreadMailer& mailer, std::unique_ptr<CDeliveryReport> report) {
  mailer.SetReport(std::move(report));
  {
    platform::NamedLock lock(mailer.SettingsMutex());
    mailer.server = "mail.example";
  }
  mailer.mode.store(kModeSmtp);
  return mailer.StartThread();
}

TEST(LateSettings, AMailWaitsForThemWithinTheBoundAndARefusalStands) {
  struct Outcomes : CDeliveryReport {
    std::mutex mutex;
    std::vector<DeliveryOutcome> seen;
    void Delivered(const DeliveryAttempt&, const CMailJob&, const DeliveryOutcome& outcome) override {
      std::lock_guard lock(mutex);
      seen.push_back(outcome);
    }
    void Dropped(const CMailJob&, DropReason) override {}
  };
  using Read = CLateSettings::Read;
  // The mailer lets go of it once the settings are read: it counts outside.
  struct Script : CLateSettings {
    Script(std::vector<Read> answers, std::atomic<int>& count) : answers(std::move(answers)), count(count) {}
    std::vector<Read> answers;  // then kPassing for ever
    std::atomic<int>& count;
    Read Again(std::string& why) override {
      const int n = count++;
      why = "cannot open it: Too many open files (" + std::to_string(n) + ")";
      return n < static_cast<int>(answers.size()) ? answers[n] : Read::kPassing;
    }
  };
  struct Case {
    const char* name;
    std::vector<Read> answers;
    int sent;            // of two mails
    int settingsFailed;  // failed at step settings; the rest are dropped at the bound
    FailureClass failureClass;
    int reads;  // Again calls in all; 0: not counted
  };
  const Case cases[] = {
      {"in force at the third read", {Read::kPassing, Read::kPassing, Read::kInForce}, 2, 0, FailureClass::None, 3},
      {"refused at the second read", {Read::kPassing, Read::kRefused}, 0, 2, FailureClass::Permanent, 2},
      {"never in reach", {}, 0, 1, FailureClass::Transient, 0},
  };
  for (const Case& c : cases) {
    RecordingTransport transport;
    CThreadMailer mailer(transport, 0, TestLibrary::kFast, test::PrivateMutexes());
    std::atomic<int> reads{0};
    mailer.SetLateSettings(std::make_unique<Script>(c.answers, reads), "cannot open it: Too many open files");
    auto report = std::make_unique<Outcomes>();
    Outcomes& outcomes = *report;
    ASSERT_TRUE(StartSmtp(mailer, std::move(report)));
    for (int i = 0; i < 2; ++i) {
      auto job = std::make_unique<CMailJob>("q@example", "", std::to_string(i), "");
      ASSERT_EQ(mailer.AddJob(job), 1);
    }
    // Room for the pauses of a second between the reads.
    mailer.Drain(std::chrono::milliseconds(6000));
    ASSERT_EQ(mailer.WaitForThread(30000), platform::WaitResult::Ended) << c.name;
    EXPECT_EQ(static_cast<int>(transport.Deliveries().size()), c.sent) << c.name;
    if (c.reads != 0) {
      EXPECT_EQ(reads.load(), c.reads) << c.name;
    }
    std::lock_guard lock(outcomes.mutex);
    int settingsFailed = 0;
    for (const DeliveryOutcome& outcome : outcomes.seen) {
      if (outcome.failedStep != DeliveryStep::Settings) continue;
      ++settingsFailed;
      EXPECT_EQ(outcome.failureClass, c.failureClass) << c.name;
      EXPECT_NE(outcome.reply.find("Too many open files"), std::string::npos) << c.name << ": " << outcome.reply;
    }
    EXPECT_EQ(settingsFailed, c.settingsFailed) << c.name;
  }
}

// A transport that delivers several queued jobs at once (as CHUNKING's
// window does): each job is reported with its own outcome, in order, and
// the jobs it took are removed together; one that throws takes the mail in
// hand with it, and the outcomes told before it stand.
TEST(SeveralAtOnce, EachJobItsOwnOutcomeInOrder) {
  struct ThreeAtOnce : RecordingTransport {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::vector<std::size_t> handed;  // how many jobs each call was given
    void DeliverJobsViaSmtp(const std::string&, unsigned, std::span<CMailJob* const> jobs, const platform::CutOff&,
                            std::vector<DeliveryOutcome>& outcomes) override {
      {
        std::unique_lock lock(mutex);
        handed.push_back(jobs.size());
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
      }
      for (std::size_t i = 0; i < jobs.size() && i < 3; ++i) {
        if (jobs[i]->subject == "throw") throw std::runtime_error("lost in the window");
        DeliveryOutcome& outcome = outcomes.emplace_back();
        outcome.sent = true;
        outcome.finalReply = "250 " + jobs[i]->subject;
      }
    }
  };
  struct Reports : CDeliveryReport {
    std::mutex mutex;
    std::vector<std::pair<std::string, DeliveryOutcome>> seen;
    void Delivered(const DeliveryAttempt&, const CMailJob& job, const DeliveryOutcome& outcome) override {
      std::lock_guard lock(mutex);
      seen.emplace_back(job.subject, outcome);
    }
    void Dropped(const CMailJob&, DropReason) override {}
  };
  ThreeAtOnce transport;
  CThreadMailer mailer(transport, 0, TestLibrary::kFast, test::PrivateMutexes());
  auto report = std::make_unique<Reports>();
  Reports& reports = *report;
  ASSERT_TRUE(StartSmtp(mailer, std::move(report)));
  const std::vector<std::string> subjects = {"1", "2", "3", "4", "5", "throw", "7", "8"};
  const auto add = [&](const std::string& subject) {
    auto job = std::make_unique<CMailJob>("q@example", "", subject, "");
    return mailer.AddJob(job);
  };
  // The first call holds the worker while the other seven are queued.
  ASSERT_EQ(add(subjects[0]), 1);
  {
    std::unique_lock lock(transport.mutex);
    ASSERT_TRUE(transport.changed.wait_for(lock, std::chrono::seconds(10), [&] { return !transport.handed.empty(); }));
  }
  for (std::size_t i = 1; i < subjects.size(); ++i) ASSERT_EQ(add(subjects[i]), 1);
  {
    std::lock_guard lock(transport.mutex);
    transport.open = true;
    transport.changed.notify_all();
  }
  mailer.Drain(std::chrono::milliseconds(10000));
  ASSERT_EQ(mailer.WaitForThread(30000), platform::WaitResult::Ended);
  EXPECT_EQ(transport.handed, (std::vector<std::size_t>{1, 7, 4, 2}));
  std::lock_guard lock(reports.mutex);
  ASSERT_EQ(reports.seen.size(), subjects.size());
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    SCOPED_TRACE(subjects[i]);
    EXPECT_EQ(reports.seen[i].first, subjects[i]);
    if (subjects[i] == "throw") {
      EXPECT_FALSE(reports.seen[i].second.sent);
      EXPECT_EQ(reports.seen[i].second.failureClass, FailureClass::Unknown);
      continue;
    }
    EXPECT_TRUE(reports.seen[i].second.sent);
    EXPECT_EQ(reports.seen[i].second.finalReply, "250 " + subjects[i]);
  }
}

// With polls of an hour, only the wake-ups can move the worker and the
// held caller along.
TEST(PromptWakeup, AnAppendWakesTheIdleWorkerAndARemovalTheHeldCaller) {
  RecordingTransport transport;
  MailerTimings hourly{3600 * 1000, 3600 * 1000, 10};
  hourly.promptWakeup = true;
  TestLibrary library(transport, hourly);
  ASSERT_EQ(library.StartMailer(0), 1);
  ASSERT_EQ(library.ConfigureSmtp("mail.example", 25), 1);
  transport.HoldDeliveries();
  library.QueueMail("first@example", "", "0", "");
  ASSERT_TRUE(transport.WaitForDeliveries(1));
  for (int i = 1; i < 10; ++i) library.QueueMail("q@example", "", std::to_string(i).c_str(), "");
  auto eleventh = std::async(std::launch::async, [&] { library.QueueMail("11@example", "", "10", ""); });
  EXPECT_EQ(eleventh.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  transport.Release();
  ASSERT_EQ(eleventh.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  transport.ReleaseAll();
  ASSERT_TRUE(transport.WaitForDeliveries(11));
  const auto d = transport.Deliveries();
  for (int i = 0; i < 11; ++i) EXPECT_EQ(d[i].subject, std::to_string(i));
}

}  // namespace
}  // namespace zel
