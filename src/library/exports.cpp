// SPDX-License-Identifier: MIT
// The five exports. Each one enters the one library object made at load;
// before load or after unload there is none and every call is refused.
//
// Every call is counted while it is inside. The unload frees the library
// object only when no call is: a host thread that a stop released may still
// be on its way out of the mailer when the host exits, and freeing the
// object under it would be a use after free. Left alone, the object goes
// with the process. Calling an export after the host's own unload is not
// supported: the code of the export itself may be gone.
#include "zelmail.h"

#include <atomic>

#include "library/mailer_library.h"
#include "platform/library_hooks.h"

namespace zel {
namespace {

std::atomic<CMailerLibrary*> theLibrary{nullptr};
std::atomic<int> callsInside{0};
// The object an unload could not free, kept here for as long as the process.
std::atomic<CMailerLibrary*> leftToTheProcess{nullptr};

// One export call in flight. The count goes up before the library is
// looked at, so the unload either sees the call or the call sees no library.
class Call {
 public:
  Call() : library_((callsInside.fetch_add(1), theLibrary.load())) {}
  ~Call() { callsInside.fetch_sub(1); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  CMailerLibrary* Library() const { return library_; }

 private:
  CMailerLibrary* const library_;
};

}  // namespace

bool OnLibraryLoad() {
  try {
    theLibrary.store(new CMailerLibrary());
    return theLibrary.load()->InitInstance();
  } catch (...) {
    return false;
  }
}

void OnLibraryUnload() {
  CMailerLibrary* library = theLibrary.exchange(nullptr);
  if (library == nullptr) return;
  library->ExitInstance();
  if (callsInside.load() != 0) {
    leftToTheProcess.store(library);
    return;
  }
  try {
    delete library;
  } catch (...) {
  }
}

}  // namespace zel

extern "C" {

int ZELMAIL_CALL MAIL_Init(int serviceFlag) {
  const zel::Call call;
  return call.Library() != nullptr ? call.Library()->StartMailer(serviceFlag) : 0;
}

int ZELMAIL_CALL MAIL_InitSMTP(const char* server, unsigned int port) {
  const zel::Call call;
  return call.Library() != nullptr ? call.Library()->ConfigureSmtp(server, port) : 0;
}

int ZELMAIL_CALL MAIL_InitMAPI(const char* mapiLibraryPath, const char* profile,
                               const char* password) {
  const zel::Call call;
  return call.Library() != nullptr
             ? call.Library()->ConfigureMapi(mapiLibraryPath, profile, password)
             : 0;
}

int ZELMAIL_CALL MAIL_SendPlainMailQueued(const char* to, const char* from,
                                          const char* subject, const char* body) {
  const zel::Call call;
  return call.Library() != nullptr ? call.Library()->QueueMail(to, from, subject, body) : 0;
}

void ZELMAIL_CALL MAIL_Done(void) {
  const zel::Call call;
  if (call.Library() != nullptr) call.Library()->StopMailer(true);
}

}  // extern "C"
