// SPDX-License-Identifier: MIT
// Each line goes out in one write, so lines of several threads and
// processes never interleave inside a line (FILE_APPEND_DATA makes every
// write land at the end). Failures are ignored: a log that cannot be
// written must not hold up the mail.
#include "platform/log_sink.h"

#include <windows.h>

namespace zel::platform {
namespace {

void WriteLine(HANDLE handle, std::string_view line) {
  std::string text(line);
  text.append("\r\n");
  DWORD written = 0;
  ::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

class StandardErrorLog final : public LogSink {
 public:
  void Write(std::string_view line, bool) override {
    const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) WriteLine(handle, line);
  }
};

class DebuggerLog final : public LogSink {
 public:
  void Write(std::string_view line, bool) override {
    std::string text(line);
    text.append("\r\n");
    ::OutputDebugStringA(text.c_str());
  }
};

class FileLog final : public LogSink {
 public:
  explicit FileLog(HANDLE file) : file_(file) {}
  ~FileLog() override { ::CloseHandle(file_); }
  void Write(std::string_view line, bool) override { WriteLine(file_, line); }

 private:
  HANDLE file_;
};

}  // namespace

std::unique_ptr<LogSink> OpenStandardErrorLog() { return std::make_unique<StandardErrorLog>(); }

std::unique_ptr<LogSink> OpenSystemLog(const std::string&) { return nullptr; }

std::unique_ptr<LogSink> OpenDebuggerLog() { return std::make_unique<DebuggerLog>(); }

std::unique_ptr<LogSink> OpenAppendLog(const std::string& path, std::string& why) {
  // Others may read, append and remove the file while it is open. A link
  // (a reparse point) is opened as itself, not followed, and refused, as is
  // anything that is not a file on a disk (a pipe, a device).
  HANDLE file = ::CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    why = "error " + std::to_string(::GetLastError());
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    why = "a link or not a regular file";
    ::CloseHandle(file);
    return nullptr;
  }
  return std::make_unique<FileLog>(file);
}

}  // namespace zel::platform
