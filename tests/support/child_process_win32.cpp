// SPDX-License-Identifier: MIT
// Child processes on Windows: CreateProcess with the child's stdin and
// stdout on anonymous pipes. Reads poll the pipe, so every wait is bounded.
#include <windows.h>

#include <chrono>
#include <stdexcept>

#include "support/child_process.h"

namespace zel::test {
namespace {

// One argument quoted as the C runtime splits a command line.
std::string Quoted(const std::string& arg) {
  // An empty argument must be quoted too, as "", or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote, so they are held back until the next
    // character is known. One backslash before a quote becomes 2 * 1 + 1 = 3 and the quote stays
    // literal; before any other character the run is copied as it is.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // A run at the end meets the closing quote, so it is doubled: a folder name with a space and one
  // trailing backslash ends in two, and the quote still closes the argument.
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
intptr_t AsInt(HANDLE h) { return reinterpret_cast<intptr_t>(h); }

}  // namespace

std::string ChildProcess::OwnPath() {
  char path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, path, sizeof path);
  if (n == 0 || n >= sizeof path) throw std::runtime_error("cannot find own executable");
  return std::string(path, n);
}

// pid_ holds the process id; toChild_ and fromChild_ hold pipe handles, and
// the process handle is opened again by id where needed.
void ChildProcess::Launch(const std::string& path, const std::vector<std::string>& argv) {
  // Both pipes are created inheritable, then the flag is cleared on the parent's ends. A child
  // that inherited inWrite would hold its own stdin open and never see its end.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE inRead, inWrite, outRead, outWrite;
  if (!::CreatePipe(&inRead, &inWrite, &inherit, 0)) throw std::runtime_error("pipe failed");
  if (!::CreatePipe(&outRead, &outWrite, &inherit, 0)) throw std::runtime_error("pipe failed");
  ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);

  std::string commandLine;
  for (const auto& a : argv) {
    if (!commandLine.empty()) commandLine += ' ';
    commandLine += Quoted(a);
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  // Handle inheritance is TRUE because the child must receive inRead and outWrite. The parent
  // closes its copies of both afterwards, whether or not the start succeeded; with outWrite still
  // open here, the end of the child's output would never show.
  const BOOL ok = ::CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                   nullptr, nullptr, &startup, &info);
  ::CloseHandle(inRead);
  ::CloseHandle(outWrite);
  if (!ok) {
    ::CloseHandle(inWrite);
    ::CloseHandle(outRead);
    throw std::runtime_error("cannot start " + path);
  }
  ::CloseHandle(info.hThread);
  // The handle stays open until the destructor, so Kill and Wait act on this very process and its
  // exit code stays readable after it ends.
  process_ = AsInt(info.hProcess);
  pid_ = static_cast<pid_t>(info.dwProcessId);
  toChild_ = AsInt(inWrite);
  fromChild_ = AsInt(outRead);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), process_(other.process_), toChild_(other.toChild_),
      fromChild_(other.fromChild_), pending_(std::move(other.pending_)) {
  other.pid_ = -1;
  other.process_ = other.toChild_ = other.fromChild_ = -1;
}

ChildProcess::~ChildProcess() {
  if (process_ != -1) {
    // A successful Wait has set pid_ to -1 but left process_ open, so an ended child is not
    // terminated again, yet its handle is still closed. The code 137 is the one Kill() gives, 128
    // + 9.
    if (pid_ > 0) {
      ::TerminateProcess(AsHandle(process_), 137);
      ::WaitForSingleObject(AsHandle(process_), 10000);
    }
    ::CloseHandle(AsHandle(process_));
  }
  if (toChild_ != -1) ::CloseHandle(AsHandle(toChild_));
  if (fromChild_ != -1) ::CloseHandle(AsHandle(fromChild_));
}

long ChildProcess::ReadSome(char* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  if (fromChild_ == -1 || std::chrono::steady_clock::now() >= deadline) return -1;
  DWORD available = 0;
  // ReadFile on an empty pipe would block past the deadline, so the pipe is only peeked at first.
  // Bytes left by an ended child are still reported; the peek fails once they are read.
  if (!::PeekNamedPipe(AsHandle(fromChild_), nullptr, 0, nullptr, &available, nullptr))
    return -1;  // the child has gone and closed its end
  if (available == 0) {
    ::Sleep(5);
    return 0;
  }
  DWORD n = 0;
  // Asking for no more than the bytes already there keeps ReadFile from waiting.
  const DWORD wanted = size < available ? static_cast<DWORD>(size) : available;
  if (!::ReadFile(AsHandle(fromChild_), buffer, wanted, &n, nullptr) || n == 0) return -1;
  return static_cast<long>(n);
}

void ChildProcess::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  DWORD written = 0;
  ::WriteFile(AsHandle(toChild_), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void ChildProcess::Kill(int signal) {
  // The signal number only shapes the exit code, so that Wait reports the same value as on POSIX:
  // Kill(15) gives 143.
  if (pid_ > 0) ::TerminateProcess(AsHandle(process_), 128 + signal);
}

void ChildProcess::Kill() { Kill(9); }

int ChildProcess::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  // After a timeout pid_ is unchanged, so Wait can be called again or the child killed.
  if (::WaitForSingleObject(AsHandle(process_), static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0)
    return -1;
  DWORD code = 0;
  ::GetExitCodeProcess(AsHandle(process_), &code);
  pid_ = -1;
  return static_cast<int>(code);
}

}  // namespace zel::test
