// SPDX-License-Identifier: MIT
// CreateProcess with no window and no shell: the command line is the
// program and its arguments as the user wrote them. The child starts
// suspended inside a job object that kills everything in it when closed,
// so a command that started others leaves none behind at the bound. Only
// the two pipe ends and the null input are inherited (an explicit handle
// list), never the host's other handles. The pipes are drained as they
// fill, so a child that writes much to one is never stalled by the other.
#include <windows.h>

#include "platform/command_output.h"

namespace zel::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Handle {
  Handle() = default;
  explicit Handle(HANDLE h) : handle(h) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void Close() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    handle = nullptr;
  }
  HANDLE handle = nullptr;
};

std::string Failed(const char* what) { return std::string(what) + ": error " + std::to_string(::GetLastError()); }

// Takes what the pipe holds now; false once it has ended.
bool Drain(HANDLE pipe, std::string& into, std::size_t limit, bool& tooMuch) {
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    char buffer[4096];
    DWORD got = 0;
    if (!::ReadFile(pipe, buffer, available < sizeof buffer ? available : sizeof buffer, &got, nullptr)) return false;
    const std::size_t room = limit - (into.size() < limit ? into.size() : limit);
    into.append(buffer, got < room ? got : room);
    if (got > room) {
      tooMuch = true;
      return true;
    }
  }
}

}  // namespace

CommandOutput RunCommand(const std::string& command, std::chrono::milliseconds bound, std::size_t limit,
                         const CutOff* cutOff) {
  CommandOutput result;
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  Handle outRead, outWrite, errRead, errWrite;
  if (!::CreatePipe(&outRead.handle, &outWrite.handle, &inheritable, 0) ||
      !::CreatePipe(&errRead.handle, &errWrite.handle, &inheritable, 0)) {
    result.err = Failed("cannot make a pipe");
    return result;
  }
  ::SetHandleInformation(outRead.handle, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(errRead.handle, HANDLE_FLAG_INHERIT, 0);
  Handle input(::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                             0, nullptr));
  Handle job(::CreateJobObjectA(nullptr, nullptr));
  if (job.handle == nullptr) {
    result.err = Failed("cannot make a job object");
    return result;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.handle, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  HANDLE inherited[3] = {input.handle, outWrite.handle, errWrite.handle};
  SIZE_T listSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::string listMemory(listSize, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
  const bool haveList = ::InitializeProcThreadAttributeList(list, 1, 0, &listSize) &&
                        ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                    sizeof inherited, nullptr, nullptr);
  STARTUPINFOEXA startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.handle;
  startup.StartupInfo.hStdOutput = outWrite.handle;
  startup.StartupInfo.hStdError = errWrite.handle;
  startup.lpAttributeList = haveList ? list : nullptr;
  std::string line = command;  // CreateProcessA may write into it
  PROCESS_INFORMATION process{};
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const BOOL started = ::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                        &startup.StartupInfo, &process);
  if (haveList) ::DeleteProcThreadAttributeList(list);
  if (!started) {
    result.err = Failed("cannot start it");
    return result;
  }
  Handle child(process.hProcess), thread(process.hThread);
  ::AssignProcessToJobObject(job.handle, child.handle);
  ::ResumeThread(thread.handle);
  outWrite.Close();
  errWrite.Close();

  const Clock::time_point deadline = Clock::now() + bound;
  bool outOpen = true, errOpen = true, tooMuch = false, late = false, ended = false, cutOffPassed = false;
  // The command is done when it exits: a process it started may hold the
  // pipes open for ever, and goes with the job as this returns.
  while ((outOpen || errOpen) && !tooMuch) {
    if (outOpen) outOpen = Drain(outRead.handle, result.out, limit, tooMuch);
    if (errOpen) errOpen = Drain(errRead.handle, result.err, limit, tooMuch);
    if (!outOpen && !errOpen) break;
    if (ended) break;  // and drained once more after its end
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      late = true;
      break;
    }
    if (cutOff != nullptr && cutOff->Passed()) {
      cutOffPassed = true;
      break;
    }
    // Pipes cannot be waited on: the child's end, or a short pause, then a look.
    ended = ::WaitForSingleObject(child.handle, static_cast<DWORD>(left < 10 ? left : 10)) == WAIT_OBJECT_0;
  }
  if (late || tooMuch || cutOffPassed) {
    ::TerminateJobObject(job.handle, 1);
    ::WaitForSingleObject(child.handle, 5000);
    result.status = late ? CommandOutput::Status::kTimedOut
                    : cutOffPassed ? CommandOutput::Status::kCutOff
                                   : CommandOutput::Status::kTooMuch;
    return result;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (::WaitForSingleObject(child.handle, static_cast<DWORD>(left > 0 ? left : 0)) != WAIT_OBJECT_0) {
    ::TerminateJobObject(job.handle, 1);
    result.status = CommandOutput::Status::kTimedOut;
    return result;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(child.handle, &code);
  result.status = CommandOutput::Status::kExited;
  result.exitCode = static_cast<int>(code);
  return result;
}

}  // namespace zel::platform
