// SPDX-License-Identifier: MIT
// A Simple MAPI library for tests: it records every call with its arguments
// and the records' contents, and answers what the test asks it to. Built
// once whole and once without each entry point (ZEL_WITHOUT_<name>).
// The entry points run on the mailer's worker, the ZelRecorder* calls on
// the test's thread; a lock keeps them apart.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "mapi/simple_mapi.h"

#define ZEL_PROVIDER_EXPORT ZEL_LIBRARY_EXPORT

using namespace zel::mapi;

namespace {

[[maybe_unused]] constexpr LHANDLE kSession = 77;  // unused by the variant without MAPILogon

struct Recorder {
  std::mutex lock;
  std::condition_variable changed;
  std::string log;
  std::map<std::string, int> calls;
  std::map<std::string, std::int64_t> answers;  // by entry point
};

Recorder& State() {
  static Recorder* recorder = new Recorder;  // outlives a worker at exit
  return *recorder;
}

std::string Text(const char* s) {
  if (s == nullptr) return "null";
  std::string quoted = "\"";
  for (; *s != '\0'; ++s) {
    if (*s == '\n')
      quoted += "\\n";
    else if (*s == '"' || *s == '\\')
      quoted += std::string("\\") + *s;
    else
      quoted += *s;
  }
  return quoted + "\"";
}

[[maybe_unused]] std::string Hex(std::uint64_t v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%08llx", static_cast<unsigned long long>(v));
  return buffer;
}

std::string Pointer(const void* p) { return p == nullptr ? "null" : "set"; }

std::string Recipient(const MapiRecipDesc& r) {
  return "{reserved=" + std::to_string(r.ulReserved) + " class=" + std::to_string(r.ulRecipClass) +
         " name=" + Text(r.lpszName) + " address=" + Text(r.lpszAddress) +
         " eid=" + std::to_string(r.ulEIDSize) + " entry=" + Pointer(r.lpEntryID) + "}";
}

[[maybe_unused]] std::string Message(const MapiMessage* m) {
  if (m == nullptr) return "null";
  std::string recips;
  for (ULONG i = 0; i < m->nRecipCount && m->lpRecips != nullptr && i < 16; ++i)
    recips += Recipient(m->lpRecips[i]);
  return "{reserved=" + std::to_string(m->ulReserved) + " subject=" + Text(m->lpszSubject) +
         " note=" + Text(m->lpszNoteText) + " type=" + Text(m->lpszMessageType) +
         " date=" + Text(m->lpszDateReceived) + " conversation=" + Text(m->lpszConversationID) +
         " flags=" + std::to_string(m->flFlags) + " originator=" + Pointer(m->lpOriginator) +
         " recips=" + std::to_string(m->nRecipCount) + "[" + recips + "] files=" +
         std::to_string(m->nFileCount) + " " + Pointer(m->lpFiles) + "}";
}

// Records one call and gives the answer set for it: the default, a result
// code, or -1 for an exception.
std::int64_t Record(const char* entry, const std::string& line, std::int64_t fallback = 0) {
  Recorder& r = State();
  std::int64_t answer = fallback;
  {
    std::lock_guard hold(r.lock);
    r.log += line + "\n";
    ++r.calls[entry];
    if (auto it = r.answers.find(entry); it != r.answers.end()) answer = it->second;
  }
  r.changed.notify_all();
  if (answer == -1) throw std::runtime_error(std::string(entry) + " throws");
  return answer;
}

}  // namespace

#ifndef ZEL_WITHOUT_MAPILogon
ZEL_PROVIDER_EXPORT ULONG ZEL_LIBRARY_CALL MAPILogon(ULONG_PTR ui, LPSTR profile, LPSTR password,
                                                    FLAGS flags, ULONG reserved,
                                                    LHANDLE* session) {
  const auto answer =
      Record("MAPILogon", "MAPILogon ui=" + std::to_string(ui) + " profile=" + Text(profile) +
                              " password=" + Text(password) + " flags=" + std::to_string(flags) +
                              " reserved=" + std::to_string(reserved) +
                              " session=" + Pointer(session));
  if (answer == 0 && session != nullptr) *session = kSession;
  return static_cast<ULONG>(answer);
}
static_assert(std::is_same_v<decltype(MAPILogon), MAPILogonFn>);
#endif

#ifndef ZEL_WITHOUT_MAPISendMail
ZEL_PROVIDER_EXPORT ULONG ZEL_LIBRARY_CALL MAPISendMail(LHANDLE session, ULONG_PTR ui,
                                                       MapiMessage* message, FLAGS flags,
                                                       ULONG reserved) {
  const auto answer = Record("MAPISendMail",
                             "MAPISendMail session=" + std::to_string(session) +
                                 " ui=" + std::to_string(ui) + " flags=" + std::to_string(flags) +
                                 " reserved=" + std::to_string(reserved) +
                                 " message=" + Message(message));
  // -2: a library that writes into the records it was given.
  if (answer == -2 && message != nullptr) {
    static char scribble[] = "scribbled";
    message->lpszMessageType = scribble;
    message->flFlags = 0xff;
    message->lpOriginator = message->lpRecips;
    if (message->lpszSubject != nullptr && *message->lpszSubject != '\0')
      message->lpszSubject[0] = '#';
    if (message->lpRecips != nullptr) message->lpRecips->ulEIDSize = 9;
    return 0;
  }
  return static_cast<ULONG>(answer);
}
static_assert(std::is_same_v<decltype(MAPISendMail), MAPISendMailFn>);
#endif

#ifndef ZEL_WITHOUT_MAPILogoff
ZEL_PROVIDER_EXPORT ULONG ZEL_LIBRARY_CALL MAPILogoff(LHANDLE session, ULONG_PTR ui, FLAGS flags,
                                                     ULONG reserved) {
  return static_cast<ULONG>(
      Record("MAPILogoff", "MAPILogoff session=" + std::to_string(session) +
                               " ui=" + std::to_string(ui) + " flags=" + std::to_string(flags) +
                               " reserved=" + std::to_string(reserved)));
}
static_assert(std::is_same_v<decltype(MAPILogoff), MAPILogoffFn>);
#endif

#ifndef ZEL_WITHOUT_MAPIInitialize
ZEL_PROVIDER_EXPORT HRESULT ZEL_LIBRARY_CALL MAPIInitialize(void* init) {
  const auto* i = static_cast<const MAPIINIT_0*>(init);
  return static_cast<HRESULT>(Record(
      "MAPIInitialize", i == nullptr ? std::string("MAPIInitialize null")
                                     : "MAPIInitialize version=" + std::to_string(i->ulVersion) +
                                           " flags=" + Hex(i->ulFlags)));
}
static_assert(std::is_same_v<decltype(MAPIInitialize), MAPIInitializeFn>);
#endif

#ifndef ZEL_WITHOUT_MAPIUninitialize
ZEL_PROVIDER_EXPORT void ZEL_LIBRARY_CALL MAPIUninitialize() {
  Record("MAPIUninitialize", "MAPIUninitialize");
}
static_assert(std::is_same_v<decltype(MAPIUninitialize), MAPIUninitializeFn>);
#endif

// The test's side.

// Clears the log and every answer.
ZEL_PROVIDER_EXPORT void ZelRecorderReset() {
  Recorder& r = State();
  std::lock_guard hold(r.lock);
  r.log.clear();
  r.calls.clear();
  r.answers.clear();
}

// What `entry` answers from now on: a result code, -1 to throw, -2 (for
// MAPISendMail) to write into the records.
ZEL_PROVIDER_EXPORT void ZelRecorderAnswer(const char* entry, std::int64_t answer) {
  Recorder& r = State();
  std::lock_guard hold(r.lock);
  r.answers[entry] = answer;
}

// Waits until `entry` has been called `count` times; 0 after `timeoutMs`.
ZEL_PROVIDER_EXPORT int ZelRecorderWait(const char* entry, int count, int timeoutMs) {
  Recorder& r = State();
  std::unique_lock hold(r.lock);
  return r.changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                            [&] { return r.calls[entry] >= count; })
             ? 1
             : 0;
}

// The log so far, one call a line, in a buffer the caller frees with free().
ZEL_PROVIDER_EXPORT char* ZelRecorderLog() {
  Recorder& r = State();
  std::lock_guard hold(r.lock);
  return ::strdup(r.log.c_str());
}
