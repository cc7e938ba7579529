// SPDX-License-Identifier: MIT
// The test's side of the recording MAPI provider: loads the same library by
// path (sharing the copy the transport bound) and reads its call log.
// Used from the test's thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dynamic_library.h"

namespace zel::test {

// The provider builds, by file name, in one directory.
inline std::string Provider(const std::string& variant = "") {
  return std::string(ZEL_PROVIDER_DIR) + "/zelmapi_recorder" + variant + ZEL_PROVIDER_SUFFIX;
}

class Recorder {
 public:
  explicit Recorder(const std::string& path = Provider())
      : library_(platform::DynamicLibrary::Open(path)) {
    if (!library_.IsOpen()) throw std::runtime_error("cannot load " + path);
    reset_ = Bind<void (*)()>("ZelRecorderReset");
    answer_ = Bind<void (*)(const char*, std::int64_t)>("ZelRecorderAnswer");
    wait_ = Bind<int (*)(const char*, int, int)>("ZelRecorderWait");
    log_ = Bind<char* (*)()>("ZelRecorderLog");
    reset_();
  }
  ~Recorder() { library_.Close(); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // A result code; -1 throws; -2 (MAPISendMail) writes into the records.
  void Answer(const char* entry, std::int64_t answer) { answer_(entry, answer); }
  bool WaitFor(const char* entry, int count = 1) { return wait_(entry, count, 10000) == 1; }
  std::vector<std::string> Calls() {
    char* text = log_();
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::free(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void Reset() { reset_(); }

 private:
  template <typename F>
  F Bind(const char* name) {
    auto f = reinterpret_cast<F>(library_.Symbol(name));
    if (f == nullptr) throw std::runtime_error(std::string("provider lacks ") + name);
    return f;
  }

  platform::DynamicLibrary library_;
  void (*reset_)();
  void (*answer_)(const char*, std::int64_t);
  int (*wait_)(const char*, int, int);
  char* (*log_)();
};

// Whether the library at `path` is loaded in this process.
bool Loaded(const std::string& path);
// Loads the library at `path` for good into the program's own scope, where
// the program's symbols are looked up.
bool LoadIntoProgramScope(const std::string& path);

}  // namespace zel::test
