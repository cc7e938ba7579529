#include "mapi/mapi_transport.h"

#include <atomic>
#include <mutex>

#include "mapi/simple_mapi.h"
#include "platform/dynamic_library.h"

namespace zel {
namespace {

using namespace mapi;

struct MapiBinding {
  platform::DynamicLibrary library;
  MAPILogonFn* logon = nullptr;
  MAPISendMailFn* sendMail = nullptr;
  MAPILogoffFn* logoff = nullptr;
  MAPIInitializeFn* initialize = nullptr;
  MAPIUninitializeFn* uninitialize = nullptr;
};

// Host threads binding at the same time take turns; the worker only ever
// reads the published binding.
struct BindingAttempts {
  std::mutex lock;
  std::string libraryPath;  // the last path tried while unbound
};

// Leaked on purpose, like the binding itself: a worker still sending at
// process exit must never meet a destroyed object.
BindingAttempts& Attempts() {
  static BindingAttempts* attempts = new BindingAttempts;
  return *attempts;
}

constinit std::atomic<const MapiBinding*> theBinding{nullptr};

template <typename Fn>
bool Resolve(const platform::DynamicLibrary& library, const char* name, Fn*& entry) {
  entry = reinterpret_cast<Fn*>(library.Symbol(name));
  return entry != nullptr;
}

// A library that lacks any of the five cannot be driven safely: all or none.
bool ResolveAll(MapiBinding& b) {
  return Resolve(b.library, "MAPILogon", b.logon) &&
         Resolve(b.library, "MAPISendMail", b.sendMail) &&
         Resolve(b.library, "MAPILogoff", b.logoff) &&
         Resolve(b.library, "MAPIInitialize", b.initialize) &&
         Resolve(b.library, "MAPIUninitialize", b.uninitialize);
}

bool HasSmtpPrefix(const std::string& to) {
  static constexpr char kPrefix[] = "smtp:";
  if (to.size() < 5) return false;
  for (size_t i = 0; i < 5; ++i) {
    char c = to[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

// Null for an empty setting; otherwise the text, in a buffer the MAPI
// library may treat as its own for the call.
LPSTR TextOrNull(std::string& s) { return s.empty() ? nullptr : s.data(); }

}  // namespace

int LoadMapiLibrary(const std::string& path) {
  if (theBinding.load(std::memory_order_acquire) != nullptr) return 1;
  platform::DynamicLibrary library;
  try {
    BindingAttempts& attempts = Attempts();
    std::lock_guard lock(attempts.lock);
    if (theBinding.load(std::memory_order_acquire) != nullptr) return 1;
    attempts.libraryPath = path;
    library = platform::DynamicLibrary::Open(path);
    if (!library.IsOpen()) return 0;
    auto* binding = new MapiBinding;
    binding->library = library;
    if (!ResolveAll(*binding)) {
      delete binding;
      library.Close();
      return 0;
    }
    // Bound for the rest of the process: never freed, never unloaded.
    theBinding.store(binding, std::memory_order_release);
    return 1;
  } catch (...) {
    library.Close();
    return 0;
  }
}

unsigned SendViaMapi(int serviceFlag, const std::string& profile, const std::string& password,
                     const std::string& to, const std::string& subject, const std::string& body) {
  ULONG result = 0;
  try {
    const MapiBinding* mapi = theBinding.load(std::memory_order_acquire);
    if (to.empty() || mapi == nullptr) return 0;
    MAPIINIT_0 init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS};
    if (serviceFlag != 0) init.ulFlags |= MAPI_NT_SERVICE;
    if (mapi->initialize(&init) != 0) return 0;

    LHANDLE session = 0;
    bool loggedOn = false;
    try {
      // Copies: the records hand out writable strings. Records are made
      // fresh for each mail, so nothing a library wrote into the last one
      // reaches the next.
      std::string profileText = profile, passwordText = password;
      loggedOn = mapi->logon(0, TextOrNull(profileText), TextOrNull(passwordText), 0, 0,
                             &session) == SUCCESS_SUCCESS;
      if (loggedOn) {
        std::string address = HasSmtpPrefix(to) ? to : "smtp:" + to;
        std::string name = address, subjectText = subject, noteText = body;
        MapiRecipDesc recipient{};
        recipient.ulRecipClass = MAPI_TO;
        recipient.lpszName = name.data();
        recipient.lpszAddress = address.data();
        MapiMessage message{};
        message.lpszSubject = subjectText.data();
        message.lpszNoteText = noteText.data();
        message.nRecipCount = 1;
        message.lpRecips = &recipient;
        result = mapi->sendMail(session, 0, &message, 0, 0);
      }
    } catch (...) {
    }
    // A session once opened is closed again, even after an exception.
    if (loggedOn) {
      try {
        mapi->logoff(session, 0, 0, 0);
      } catch (...) {
      }
    }
    mapi->uninitialize();
  } catch (...) {
  }
  return result;
}

}  // namespace zel
