// SPDX-License-Identifier: MIT
// libzelmapi-sendmail.so: a Simple MAPI library for Linux that hands each
// mail to the system's sendmail-compatible program, so that a host in MAPI
// mode delivers for real. Any thread may call; calls share no state.
//
// The program is /usr/sbin/sendmail, or the one named by ZELMAPI_SENDMAIL
// (a path, or a name looked up in PATH). It runs without a shell as
//   PROGRAM -i -- RECIPIENT...
// with the mail (To, Cc, MIME-Version, Content-Type,
// Content-Transfer-Encoding and Subject lines, an empty line, the body, all
// with "\n" line ends) on its standard input and its output sent to
// /dev/null. An address may hold a recipient list as the library takes one
// ("Ann <ann@example.org>;bob@example.org"): each entry is a recipient, and
// the header shows them as the library's own header does, joined with
// ", ", display names quoted or encoded, the Subject encoded when it holds
// 8-bit bytes, all in UTF-8, and a body with a line over 998 octets
// quoted-printable.
// ZELMAPI_SENDMAIL_TIMEOUT (seconds, default 60) bounds each run; a program
// still running then is killed with its process group.
//
// MAPISendMail answers:
//   SUCCESS_SUCCESS             the program read the whole mail and exited 0
//   MAPI_E_FAILURE              it could not be started, exited non-zero or by
//                               a signal, stopped reading, ran past the time
//                               limit, or could not be waited for (a host that
//                               ignores SIGCHLD); attachments are not supported
//   MAPI_E_INSUFFICIENT_MEMORY  out of memory
//   MAPI_E_INVALID_MESSAGE      no message
//   MAPI_E_INVALID_RECIPS       no recipient, or an empty address, one with
//                               control characters, or a malformed entry
//                               ("<" without ">")
//   MAPI_E_BAD_RECIPTYPE        a recipient that is not To, Cc or Bcc
// Profile and password are not used (the program has its own settings, the
// sender among them); they are never stored or shown.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "mapi/simple_mapi.h"
#include "smtp/display_name.h"
#include "smtp/encoded_words.h"
#include "smtp/quoted_printable.h"
#include "smtp/recipient_list.h"

extern char** environ;

using namespace zel::mapi;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultProgram = "/usr/sbin/sendmail";
constexpr long kDefaultTimeoutSeconds = 60;

std::string ProgramSetting() {
  const char* program = std::getenv("ZELMAPI_SENDMAIL");
  return program != nullptr && *program != '\0' ? program : kDefaultProgram;
}

Clock::duration TimeLimitSetting() {
  long seconds = kDefaultTimeoutSeconds;
  if (const char* text = std::getenv("ZELMAPI_SENDMAIL_TIMEOUT")) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value > 0 && value <= 24 * 3600) seconds = value;
  }
  return std::chrono::seconds(seconds);
}

// The charset of the header's encoded words and of the body: the text of
// every current Linux locale, as the library's own default.
constexpr const char* kCharset = "utf-8";

// Header lines end at line breaks: a subject that held one could add
// header lines of its own, so each break becomes a space.
std::string OneLine(const char* text) {
  std::string line = text != nullptr ? text : "";
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';
  return line;
}

std::string Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// The program takes "\n" line ends on its input; a body written with
// "\r\n" would otherwise arrive with stray carriage returns.
std::string UnixLines(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char* p = text; *p != '\0'; ++p)
    if (!(p[0] == '\r' && p[1] == '\n')) out += *p;
  return out;
}

bool HasSmtpPrefix(const char* address) {
  static constexpr char kPrefix[] = "smtp:";
  for (int i = 0; i < 5; ++i) {
    char c = address[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

struct Mail {
  std::vector<std::string> recipients;  // envelope, in order
  std::string text;                     // what the program reads
};

constexpr std::size_t kFieldName = 4;  // "To: ", "Cc: "

// Adds the recipients of one MAPI address, which may be a whole list, to
// the envelope and, unless they are Bcc, to `line` (the To or Cc line so
// far, its field name included).
ULONG AddRecipients(const char* address, bool shown, std::string& line, Mail& mail) {
  // The library's "smtp:" stands before the whole list.
  const std::string_view list(HasSmtpPrefix(address) ? address + 5 : address);
  std::size_t added = 0;
  for (const zel::ListPiece& piece : zel::SplitRecipientList(list, false)) {
    std::string entryAddress, name;
    if (!zel::ParseRecipientEntry(piece.text, entryAddress, name))
      return MAPI_E_INVALID_RECIPS;
    std::string bare = Trimmed(entryAddress);
    if (HasSmtpPrefix(bare.c_str())) bare = Trimmed(bare.substr(5));
    for (unsigned char c : bare)
      if (c < 0x20 || c == 0x7f) return MAPI_E_INVALID_RECIPS;
    // An empty entry ("a@x;") names nobody; a list of nothing else fails.
    if (!bare.empty()) {
      if (shown) {
        if (line.size() > kFieldName) line += ", ";
        const std::string shownName = Trimmed(OneLine(name.c_str()));
        if (shownName.empty())
          line += bare;
        else
          zel::AppendDisplayName(line, shownName + " ", kCharset, "<" + bare + ">");
      }
      mail.recipients.push_back(std::move(bare));
      ++added;
    }
  }
  return added > 0 ? SUCCESS_SUCCESS : MAPI_E_INVALID_RECIPS;
}

ULONG ComposeMail(const MapiMessage& message, Mail& mail) {
  std::string to = "To: ", cc = "Cc: ";
  for (ULONG i = 0; i < message.nRecipCount; ++i) {
    const MapiRecipDesc& r = message.lpRecips[i];
    const char* address = r.lpszAddress != nullptr ? r.lpszAddress : r.lpszName;
    if (address == nullptr) return MAPI_E_INVALID_RECIPS;
    if (r.ulRecipClass != MAPI_TO && r.ulRecipClass != MAPI_CC && r.ulRecipClass != MAPI_BCC)
      return MAPI_E_BAD_RECIPTYPE;
    if (const ULONG refused =
            AddRecipients(address, r.ulRecipClass != MAPI_BCC, r.ulRecipClass == MAPI_CC ? cc : to, mail);
        refused != SUCCESS_SUCCESS)
      return refused;
  }
  if (mail.recipients.empty()) return MAPI_E_INVALID_RECIPS;
  // Folds come as CRLF: the program takes "\n".
  if (to.size() > kFieldName) mail.text += UnixLines(to.c_str()) + "\n";
  if (cc.size() > kFieldName) mail.text += UnixLines(cc.c_str()) + "\n";
  const std::string body = UnixLines(message.lpszNoteText);
  const bool quotedPrintable = zel::HasOverlongLine(body);
  mail.text += std::string("MIME-Version: 1.0\nContent-Type: text/plain; charset=") + kCharset +
               "\nContent-Transfer-Encoding: " + (quotedPrintable ? "quoted-printable" : "8bit") + "\n";
  const std::string subject = OneLine(message.lpszSubject);
  std::string subjectLine = "Subject: ";
  zel::AppendUnstructured(subjectLine, subject, kCharset);
  mail.text += UnixLines(subjectLine.c_str()) + "\n\n";
  mail.text += quotedPrintable ? UnixLines(zel::EncodeQuotedPrintable(body).c_str()) : body;
  return SUCCESS_SUCCESS;
}

int MillisecondsUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Waits until the child `pid` has ended or `deadline` has passed; true when
// it has ended (it is not reaped here).
bool WaitForEnd(pid_t pid, int pidfd, Clock::time_point deadline) {
  if (pidfd >= 0) {
    for (;;) {
      pollfd p{pidfd, POLLIN, 0};
      const int n = ::poll(&p, 1, MillisecondsUntil(deadline));
      if (n > 0) return true;
      if (n == 0 || errno != EINTR) return false;
    }
  }
  // No process descriptors on this kernel: look every 10 ms.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      return errno != EINTR;  // gone already (ECHILD): nothing to wait for
    if (info.si_pid == pid) return true;
    if (Clock::now() >= deadline) return false;
    ::usleep(10 * 1000);
  }
}

// Writes all of `text` to `fd` (non-blocking) before `deadline`, stopping
// early when the child `pidfd` ends. Writes use MSG_NOSIGNAL: a program
// that stops reading makes them fail, never raises SIGPIPE in the host.
bool Feed(int fd, int pidfd, const std::string& text, Clock::time_point deadline,
          bool* timedOut) {
  size_t done = 0;
  while (done < text.size()) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {pidfd, POLLIN, 0}};
    const int wait = MillisecondsUntil(deadline);
    if (wait == 0) {
      *timedOut = true;
      return false;
    }
    const int n = ::poll(p, pidfd >= 0 ? 2 : 1, wait);
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    if ((p[0].revents & POLLOUT) != 0) {
      const ssize_t sent =
          ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0)
        done += static_cast<size_t>(sent);
      else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return false;
    } else if ((p[0].revents & (POLLERR | POLLHUP)) != 0 || (p[1].revents & POLLIN) != 0) {
      return false;  // the program ended or closed its input before reading all
    }
  }
  return true;
}

ULONG RunProgram(const std::string& program, const Mail& mail) {
  const Clock::time_point deadline = Clock::now() + TimeLimitSetting();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return MAPI_E_FAILURE;

  std::vector<std::string> args = {program, "-i", "--"};
  args.insert(args.end(), mail.recipients.begin(), mail.recipients.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The program starts clean of what the host has set up: no inherited
  // descriptors beyond its three, default signal handling, no blocked
  // signals, and a process group of its own so a time-out can end all of it.
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&files);
  ::posix_spawn_file_actions_adddup2(&files, pair[1], 0);
  ::posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&files, 3);
  ::posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &files, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&files);
  ::posix_spawnattr_destroy(&attr);
  ::close(pair[1]);
  if (spawned != 0) {
    ::close(pair[0]);
    return MAPI_E_FAILURE;
  }

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool timedOut = false;
  const bool fed = Feed(pair[0], pidfd, mail.text, deadline, &timedOut);
  ::close(pair[0]);  // end of input
  if (!timedOut && !WaitForEnd(pid, pidfd, deadline)) timedOut = true;
  if (timedOut) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // Always reaped, so no zombie is left behind.
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) ::close(pidfd);
  if (timedOut || !fed || reaped != pid) return MAPI_E_FAILURE;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? SUCCESS_SUCCESS : MAPI_E_FAILURE;
}

}  // namespace

ZEL_LIBRARY_EXPORT HRESULT ZEL_LIBRARY_CALL MAPIInitialize(void*) { return 0; }
static_assert(std::is_same_v<decltype(MAPIInitialize), MAPIInitializeFn>);

ZEL_LIBRARY_EXPORT void ZEL_LIBRARY_CALL MAPIUninitialize() {}
static_assert(std::is_same_v<decltype(MAPIUninitialize), MAPIUninitializeFn>);

ZEL_LIBRARY_EXPORT ULONG ZEL_LIBRARY_CALL MAPILogon(ULONG_PTR, LPSTR, LPSTR, FLAGS, ULONG,
                                               LHANDLE* session) {
  if (session == nullptr) return MAPI_E_FAILURE;
  *session = 1;  // sessions hold nothing: each mail stands alone
  return SUCCESS_SUCCESS;
}
static_assert(std::is_same_v<decltype(MAPILogon), MAPILogonFn>);

ZEL_LIBRARY_EXPORT ULONG ZEL_LIBRARY_CALL MAPILogoff(LHANDLE, ULONG_PTR, FLAGS, ULONG) {
  return SUCCESS_SUCCESS;
}
static_assert(std::is_same_v<decltype(MAPILogoff), MAPILogoffFn>);

ZEL_LIBRARY_EXPORT ULONG ZEL_LIBRARY_CALL MAPISendMail(LHANDLE, ULONG_PTR, MapiMessage* message,
                                                  FLAGS, ULONG) {
  try {
    if (message == nullptr || (message->nRecipCount > 0 && message->lpRecips == nullptr))
      return MAPI_E_INVALID_MESSAGE;
    if (message->nFileCount != 0) return MAPI_E_FAILURE;
    Mail mail;
    if (const ULONG refused = ComposeMail(*message, mail); refused != SUCCESS_SUCCESS)
      return refused;
    return RunProgram(ProgramSetting(), mail);
  } catch (const std::bad_alloc&) {
    return MAPI_E_INSUFFICIENT_MEMORY;
  } catch (...) {
    return MAPI_E_FAILURE;
  }
}
static_assert(std::is_same_v<decltype(MAPISendMail), MAPISendMailFn>);
