#include "platform/named_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/child_process.h"

namespace zel::platform {
namespace {

std::string TestName(const char* what) { return std::string("ZEL_TEST_") + what + "_" + std::to_string(::getpid()); }

// Child: takes the named mutex, says so, and holds it until killed or told.
ZEL_CHILD_ROLE(hold_mutex) {
  NamedMutex mutex(args.at(0));
  mutex.Lock();
  test::TellParent(mutex.IsSystemWide() ? "locked" : "private");
  test::HearFromParent();
  mutex.Unlock();
  return 0;
}

TEST(NamedMutex, ExcludesAnotherProcessAndIsHandedOnWhenItsHolderDies) {
  const std::string name = TestName("HANDOVER");
  test::ChildProcess holder("hold_mutex", {name});
  ASSERT_EQ(holder.ReadLine(), "locked");

  NamedMutex mutex(name);
  ASSERT_TRUE(mutex.IsSystemWide());
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    mutex.Lock();
    acquired = true;
    mutex.Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(acquired) << "took the mutex while another process held it";
  holder.Kill(SIGKILL);
  waiter.join();  // the dead holder's lock passes to the waiter
  EXPECT_TRUE(acquired);
}

TEST(NamedMutex, ReleasedBetweenProcessesInTurn) {
  const std::string name = TestName("TURNS");
  NamedMutex mutex(name);
  mutex.Lock();
  test::ChildProcess other("hold_mutex", {name});
  mutex.Unlock();
  EXPECT_EQ(other.ReadLine(), "locked");
  other.WriteLine("release");
  EXPECT_EQ(other.Wait(), 0);
  mutex.Lock();  // free again
  mutex.Unlock();
}

TEST(NamedMutex, ThreadsOfOneProcessExcludeEachOther) {
  NamedMutex mutex(TestName("THREADS"));
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        NamedLock lock(mutex);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

TEST(NamedMutex, FallsBackToAPrivateLockWhereTheNamedObjectIsNotOurs) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / TestName("dir");
  fs::create_directory(dir);
  struct Case {
    const char* what;
    std::function<void()> spoil;
    bool systemWide;
  } cases[] = {
      {"private directory", [&] { fs::permissions(dir, fs::perms::owner_all); }, true},
      {"directory others can enter", [&] { fs::permissions(dir, fs::perms::all); }, false},
      {"lock file others can open",
       [&] {
         fs::permissions(dir, fs::perms::owner_all);
         ::close(::open((dir / "M").c_str(), O_CREAT | O_WRONLY, 0600));
         ::chmod((dir / "M").c_str(), 0666);
       },
       false},
      {"lock file is a link",
       [&] {
         fs::remove(dir / "M");
         fs::create_symlink("/dev/null", dir / "M");
       },
       false},
  };
  for (const auto& c : cases) {
    c.spoil();
    NamedMutex mutex("M", dir.string());
    EXPECT_EQ(mutex.IsSystemWide(), c.systemWide) << c.what;
    NamedLock lock(mutex);  // locks either way
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zel::platform
