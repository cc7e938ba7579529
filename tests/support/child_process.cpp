// SPDX-License-Identifier: MIT
// What helper processes do alike on every system: the roles a test binary
// can be re-run in, and the child's side of the line protocol. Starting,
// talking to and ending a child is per system (child_process_posix.cpp,
// child_process_win32.cpp).
#include "support/child_process.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/named_mutex.h"

namespace zel::test {
namespace {

constexpr const char* kRoleFlag = "--zelmail-child-role=";

std::map<std::string, ChildRole>& Roles() {
  static std::map<std::string, ChildRole> roles;
  return roles;
}

}  // namespace

// Takes the named mutex args[0], says so ("locked", or "private" where the
// system gave no system-wide one), and holds it until killed or told.
ZEL_CHILD_ROLE(hold_mutex) {
  platform::NamedMutex mutex(args.at(0));
  mutex.Lock();
  TellParent(mutex.IsSystemWide() ? "locked" : "private");
  HearFromParent();
  mutex.Unlock();
  return 0;
}

bool RegisterChildRole(const std::string& name, ChildRole role) {
  Roles()[name] = std::move(role);
  return true;
}

bool RunChildRoleIfAsked(int argc, char** argv, int* exitCode) {
  if (argc < 2 || std::strncmp(argv[1], kRoleFlag, std::strlen(kRoleFlag)) != 0) return false;
  const std::string name = argv[1] + std::strlen(kRoleFlag);
  auto it = Roles().find(name);
  if (it == Roles().end()) {
    std::fprintf(stderr, "no child role %s\n", name.c_str());
    *exitCode = 2;
    return true;
  }
  *exitCode = it->second(std::vector<std::string>(argv + 2, argv + argc));
  return true;
}

ChildProcess::ChildProcess(const std::string& role, const std::vector<std::string>& args) {
  std::vector<std::string> argv{OwnPath(), kRoleFlag + role};
  argv.insert(argv.end(), args.begin(), args.end());
  Launch(argv[0], argv);
}

ChildProcess ChildProcess::Program(const std::string& path, const std::vector<std::string>& args) {
  ChildProcess child;
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  child.Launch(path, argv);
  return child;
}

std::string ChildProcess::ReadLine(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      // A program writing in text mode ends its lines in "\r\n".
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char buffer[4096];
    const long n = ReadSome(buffer, sizeof buffer, deadline);
    if (n < 0) return {};
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

void TellParent(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string HearFromParent() {
  std::string line;
  for (int c; (c = std::fgetc(stdin)) != EOF && c != '\n';)
    if (c != '\r') line.push_back(static_cast<char>(c));  // a text-mode pipe may add "\r"
  return line;
}

}  // namespace zel::test
