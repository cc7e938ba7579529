// SPDX-License-Identifier: MIT
// The token command's lifetime: it is done when its shell exits, whatever
// its children hold; it is killed with everything it started at its
// bound, at the cut-off and at the host's exit; and a host that forks
// while it starts cannot make it look timed out. Each command tells its
// process group (its shell's pid) on stderr first, so that the test can
// look for anything of it left running.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/command_output.h"
#include "support/child_process.h"
#include "support/files_and_waiting.h"

namespace zel {
namespace {

using Clock = std::chrono::steady_clock;
using platform::CommandOutput;
using Status = CommandOutput::Status;

constexpr std::size_t kLimit = 64 * 1024;
constexpr std::chrono::milliseconds kGrace{1000};

// Processes of group `group` that are alive (not zombies).
int LiveInGroup(pid_t group) {
  int live = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...: comm may hold spaces, so after its ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    long parent = 0, pgrp = 0;
    if (rest >> state >> parent >> pgrp && pgrp == group && state != 'Z' && state != 'X') ++live;
  }
  ::closedir(proc);
  return live;
}

pid_t GroupOf(const CommandOutput& run) { return static_cast<pid_t>(std::atol(run.err.c_str())); }

bool GroupGone(pid_t group) {
  return group > 1 && test::WaitUntil([&] { return LiveInGroup(group) == 0; }, std::chrono::seconds(10));
}

struct Row {
  const char* name;
  const char* command;
  std::chrono::milliseconds bound;
  std::chrono::milliseconds cutOffAfter;  // 0: no cut-off
  Status status;
  bool token;  // "token" is what it printed first
};

const Row kRows[] = {
    {"prints and exits", "echo $$ >&2; echo token", std::chrono::seconds(30), {}, Status::kExited, true},
    {"leaves a child that holds its output", "echo $$ >&2; echo token; sleep 600 &", std::chrono::seconds(30), {},
     Status::kExited, true},
    {"leaves a child that holds its output and a grandchild", "echo $$ >&2; echo token; (sleep 600 &) ; sleep 600 &",
     std::chrono::seconds(30), {}, Status::kExited, true},
    {"closes its outputs and runs on", "echo $$ >&2; exec >/dev/null 2>&1; sleep 600", std::chrono::seconds(1), {},
     Status::kTimedOut, false},
    {"never exits, past the bound", "echo $$ >&2; sleep 600", std::chrono::seconds(1), {}, Status::kTimedOut, false},
    {"never exits, at the cut-off", "echo $$ >&2; sleep 600", std::chrono::seconds(30),
     std::chrono::milliseconds(300), Status::kCutOff, false},
};

TEST(CommandOutput, EndsWhenItsShellExitsAndLeavesNothingRunning) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    platform::CutOff cutOff;
    if (row.cutOffAfter.count() != 0) cutOff.Set(Clock::now() + row.cutOffAfter);
    const auto start = Clock::now();
    const CommandOutput run = platform::RunCommand(row.command, row.bound, kLimit, &cutOff);
    const auto took = Clock::now() - start;
    const auto limit = (row.cutOffAfter.count() != 0 ? row.cutOffAfter : row.bound) + kGrace;
    EXPECT_EQ(static_cast<int>(run.status), static_cast<int>(row.status));
    EXPECT_LE(took, limit) << "it waited past its bound";
    if (row.token) {
      EXPECT_EQ(run.out, "token\n");
    }
    EXPECT_TRUE(GroupGone(GroupOf(run))) << "a process of the command is left: group " << GroupOf(run);
  }
}

// A host thread forks all along (each child lives a while and holds what
// it inherited, the pipes being made among it). The command's end is its
// shell's exit, so none of them can hold it past its bound.
TEST(CommandOutput, AForkWhileItStartsCannotMakeItLookTimedOut) {
  std::atomic<bool> stop{false};
  std::thread forking([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::usleep(3000000);
        ::_exit(0);
      }
      if (child < 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ::kill(child, SIGKILL);  // after the window, to keep the count of children low
      ::waitpid(child, nullptr, 0);
    }
  });
  for (int i = 0; i < 45; ++i) {
    const CommandOutput run = platform::RunCommand("echo $$ >&2; echo token", std::chrono::seconds(2), kLimit);
    EXPECT_EQ(static_cast<int>(run.status), static_cast<int>(Status::kExited)) << "run " << i << ": " << run.err;
    EXPECT_EQ(run.out, "token\n") << "run " << i;
  }
  stop = true;
  forking.join();
}

// args: a file to name the command's group in. Runs a command that never
// exits on a thread of its own and exits the process while it runs.
ZEL_CHILD_ROLE(exit_while_the_command_runs) {
  const std::string named = args.at(0);
  std::thread([named] {
    platform::RunCommand("echo $$ > " + named + ".new && mv " + named + ".new " + named + "; sleep 600",
                         std::chrono::seconds(60), kLimit);
  }).detach();
  if (!test::WaitUntil([&] { return std::ifstream(named).good(); }, std::chrono::seconds(20))) return 3;
  std::exit(0);
}

TEST(CommandOutput, TheHostsExitKillsWhatTheCommandRuns) {
  const test::ScratchFolder scratch("command-at-exit");
  for (int i = 0; i < 5; ++i) {
    const std::string named = (scratch.Path() / ("group-" + std::to_string(i))).string();
    test::ChildProcess host("exit_while_the_command_runs", {named});
    ASSERT_EQ(host.Wait(30000), 0) << "run " << i;
    std::ifstream file(named);
    pid_t group = 0;
    file >> group;
    EXPECT_TRUE(GroupGone(group)) << "run " << i << ": the command outlived the host (group " << group << ")";
  }
}

}  // namespace
}  // namespace zel
