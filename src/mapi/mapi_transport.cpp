// SPDX-License-Identifier: MIT

#include "mapi/mapi_transport.h"

#include <atomic>
#include <type_traits>

#include "mapi/simple_mapi.h"
#include "platform/dynamic_library.h"
#include "platform/system.h"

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

// Process-wide and trivially destructible, with no heap behind it: a
// worker still sending at process exit never meets a destroyed object, and
// unloading this module leaves nothing allocated behind. The binding is
// written once, under the lock, before `bound` publishes it; the worker
// only reads it after seeing `bound`.
constinit MapiBinding theBinding{};
constinit std::atomic<bool> bound{false};
// Host threads binding at the same time take turns. The one waiting looks
// again every millisecond: atomic wait/notify of GCC 12's libstdc++ can
// lose a wake-up where it has no futex (MinGW), and a turn is rare and
// short.
constinit std::atomic<bool> binding{false};

class BindingTurn {
 public:
  BindingTurn() {
    while (binding.exchange(true, std::memory_order_acquire)) platform::SleepMilliseconds(1);
  }
  ~BindingTurn() { binding.store(false, std::memory_order_release); }
  BindingTurn(const BindingTurn&) = delete;
  BindingTurn& operator=(const BindingTurn&) = delete;
};

static_assert(std::is_trivially_destructible_v<MapiBinding>);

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

// What a MAPI result says of another try: the library's own troubles
// (out of memory, too many sessions or files, a failure that names no
// cause, such as a sendmail program that could not run) may pass; a
// refused logon, recipient or message, or a result we do not know, holds.
FailureClass ClassOfMapiResult(unsigned long result) {
  switch (result) {
    case MAPI_E_FAILURE:
    case MAPI_E_INSUFFICIENT_MEMORY:
    case MAPI_E_TOO_MANY_SESSIONS:
    case MAPI_E_TOO_MANY_FILES:
      return FailureClass::Transient;
    default:
      return FailureClass::Permanent;
  }
}

// Fills `outcome` (if any) for a call that failed, or for a sent mail.
void Note(DeliveryOutcome* outcome, DeliveryStep step, const char* call, unsigned long result,
          const std::string& to) {
  if (outcome == nullptr) return;
  outcome->sent = step == DeliveryStep::None;
  outcome->failedStep = step;
  outcome->reply = outcome->sent ? std::string() : std::string(call) + " returned " + std::to_string(result);
  outcome->failureClass = outcome->sent ? FailureClass::None : ClassOfMapiResult(result);
  // The one recipient, refused: told apart from a mail refused as a whole.
  if (result == MAPI_E_INVALID_RECIPS || result == MAPI_E_UNKNOWN_RECIPIENT)
    outcome->refused.push_back({to, outcome->reply, FailureClass::Permanent, {}, step});
}

// A throw out of the MAPI library fails the mail at the call that raised it;
// one out of MAPISendMail may have come after the mail went.
void NoteRaised(DeliveryOutcome* outcome, DeliveryStep step) {
  if (outcome == nullptr) return;
  outcome->sent = false;
  outcome->failedStep = step;
  outcome->reply = "the MAPI library raised an exception";
  outcome->failureClass = step == DeliveryStep::MapiSend ? FailureClass::Unknown : FailureClass::Transient;
}

}  // namespace

int LoadMapiLibrary(const std::string& path) {
  if (bound.load(std::memory_order_acquire)) return 1;
  BindingTurn turn;
  if (bound.load(std::memory_order_acquire)) return 1;
  MapiBinding candidate;
  try {
    candidate.library = platform::DynamicLibrary::Open(path);
    if (candidate.library.IsOpen() && ResolveAll(candidate)) {
      // Bound for the rest of the process: never unloaded.
      theBinding = candidate;
      bound.store(true, std::memory_order_release);
      return 1;
    }
  } catch (...) {
  }
  candidate.library.Close();
  return 0;
}

unsigned SendViaMapi(int serviceFlag, const std::string& profile, const std::string& password,
                     const std::string& to, const std::string& subject, const std::string& body,
                     DeliveryOutcome* outcome) {
  ULONG result = 0;
  if (outcome != nullptr) {
    *outcome = DeliveryOutcome{};
    outcome->failedStep = DeliveryStep::MapiSend;
    outcome->reply = "no MAPI call was made";
    outcome->failureClass = FailureClass::Permanent;
  }
  bool initializeReturned = false;
  try {
    if (to.empty() || !bound.load(std::memory_order_acquire)) return 0;
    const MapiBinding* mapi = &theBinding;
    MAPIINIT_0 init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS};
    if (serviceFlag != 0) init.ulFlags |= MAPI_NT_SERVICE;
    const ULONG initialized = mapi->initialize(&init);
    initializeReturned = true;
    if (initialized != 0) {
      Note(outcome, DeliveryStep::MapiInitialize, "MAPIInitialize", initialized, to);
      return 0;
    }

    LHANDLE session = 0;
    bool loggedOn = false;
    try {
      // Copies: the records hand out writable strings. Records are made
      // fresh for each mail, so nothing a library wrote into the last one
      // reaches the next.
      std::string profileText = profile, passwordText = password;
      const ULONG logon = mapi->logon(0, TextOrNull(profileText), TextOrNull(passwordText), 0, 0, &session);
      loggedOn = logon == SUCCESS_SUCCESS;
      if (!loggedOn) Note(outcome, DeliveryStep::MapiLogon, "MAPILogon", logon, to);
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
        Note(outcome, result == SUCCESS_SUCCESS ? DeliveryStep::None : DeliveryStep::MapiSend,
             "MAPISendMail", result, to);
      }
    } catch (...) {
      NoteRaised(outcome, loggedOn ? DeliveryStep::MapiSend : DeliveryStep::MapiLogon);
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
    // A throw from MAPIUninitialize leaves the mail's outcome as it was.
    if (!initializeReturned) NoteRaised(outcome, DeliveryStep::MapiInitialize);
  }
  return result;
}

}  // namespace zel
