// The five exports. Each one enters the one library object made at load;
// before load or after unload there is none and every call is refused.
#include "zelmail.h"

#include "library/mailer_library.h"
#include "platform/library_hooks.h"

namespace zel {
namespace {

CMailerLibrary* theLibrary = nullptr;

}  // namespace

bool OnLibraryLoad() {
  try {
    theLibrary = new CMailerLibrary();
    return theLibrary->InitInstance();
  } catch (...) {
    return false;
  }
}

void OnLibraryUnload() {
  CMailerLibrary* library = theLibrary;
  theLibrary = nullptr;
  if (library == nullptr) return;
  library->ExitInstance();
  try {
    delete library;
  } catch (...) {
  }
}

}  // namespace zel

extern "C" {

int ZELMAIL_CALL MAIL_Init(int serviceFlag) {
  return zel::theLibrary != nullptr ? zel::theLibrary->StartMailer(serviceFlag) : 0;
}

int ZELMAIL_CALL MAIL_InitSMTP(const char* server, unsigned int port) {
  return zel::theLibrary != nullptr ? zel::theLibrary->ConfigureSmtp(server, port) : 0;
}

int ZELMAIL_CALL MAIL_InitMAPI(const char* mapiLibraryPath, const char* profile,
                               const char* password) {
  return zel::theLibrary != nullptr
             ? zel::theLibrary->ConfigureMapi(mapiLibraryPath, profile, password)
             : 0;
}

int ZELMAIL_CALL MAIL_SendPlainMailQueued(const char* to, const char* from,
                                          const char* subject, const char* body) {
  return zel::theLibrary != nullptr ? zel::theLibrary->QueueMail(to, from, subject, body) : 0;
}

void ZELMAIL_CALL MAIL_Done(void) {
  if (zel::theLibrary != nullptr) zel::theLibrary->StopMailer(true);
}

}  // extern "C"
