// SPDX-License-Identifier: MIT

#include "options.h"

#include <string_view>

#include "smtp/recipient_list.h"

namespace zelmail_send {
namespace {

// Turns the command line into named option values, checks that they go together, and cuts --to
// values into single recipients. ParseOptions looks each name up in kOptions through Find and
// knows nothing of how options combine. CheckOptions runs after it succeeds and settles that by
// mode: --probe, --spool or --flush, --resend, or one new mail. Both report through error, and
// main turns a false into exit 64. RecipientEntries serves twice: CheckOptions uses it to see that
// --to names somebody, and main passes its result through RecipientList to the library.
struct KnownOption {
  const char* name;
  bool takesValue;
  bool repeats;  // each use adds to the others; else the last one counts
};

// A new option needs its row here, or ParseOptions calls it unknown, and a look at CheckOptions:
// --probe, --spool and --flush refuse names they do not list, while --resend refuses only those it
// does list.
constexpr KnownOption kOptions[] = {
    {"library", true, false}, {"server", true, false},  {"port", true, false},
    {"from", true, false},    {"to", true, true},       {"subject", true, false},
    {"body", true, false},    {"mapi", true, false},    {"profile", true, false},
    {"password-file", true, false}, {"resend", true, false}, {"service", false, false},
    {"spool", false, false},  {"flush", false, false},
    {"probe", false, false},  {"protect", false, false},
    {"help", false, false},   {"version", false, false},
};

// Cuts spaces and tabs off both ends: "  Ann " has its first letter at 2 and its last at 4, so 3
// characters are kept. Blank text gives an empty string.
std::string Trimmed(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::string();
  return std::string(text.substr(begin, text.find_last_not_of(" \t") - begin + 1));
}

const KnownOption* Find(std::string_view name) {
  for (const KnownOption& option : kOptions)
    if (name == option.name) return &option;
  return nullptr;
}

// Empty for a good --port value.
std::string PortError(const std::string& text) {
  // The length test keeps stoul in range, as five digits are at most 99999, and the digit test
  // keeps it from throwing or taking a sign, so main can call stoul on the same text. "70000"
  // passes both and fails on the last test.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(text) > 65535)
    return "--port must be a number from 0 to 65535 (0 means 25), not \"" + text + "\"";
  return {};
}

}  // namespace

// Printed by main for --help. The option names repeat kOptions and the exit codes repeat
// exit_codes.h, so a change there has to be made here too.
const char* const kUsage =
    "usage: zelmail-send [--library PATH] --server HOST [--port N] --from ADDR\n"
    "                    --to LIST [--to LIST ...] [--subject TEXT] [--body FILE|-]\n"
    "       zelmail-send [--library PATH] --mapi LIBRARY [--profile NAME]\n"
    "                    [--password-file FILE] --to ADDR [--subject TEXT] [--body FILE|-]\n"
    "       zelmail-send [--library PATH] --server HOST [--port N] --resend FILE|FOLDER\n"
    "       zelmail-send --spool | --flush [--server HOST [--port N]]\n"
    "       zelmail-send [--library PATH] --server HOST [--port N] --probe\n"
    "       zelmail-send --protect < SECRET\n"
    "       zelmail-send --help | --version\n"
    "\n"
    "Sends one mail through the ZELMail library, as its hosts do, and says how\n"
    "it went on standard error; the library's delivery log goes where\n"
    "ZELMAIL_LOG or the settings file's log sends it. --from '' sends with\n"
    "the null sender <>.\n"
    "Each --to adds recipients; a LIST is split at \";\" and \",\" (\"Ann\n"
    "<ann@example.org>, bob@example.org\"). With --mapi the MAPI library sends\n"
    "as its own sender, so --from is not needed (and not used).\n"
    "The body comes from FILE, or from standard input. --service starts the\n"
    "library as a service (MAPI). --resend delivers mails kept in a\n"
    "dead-letter folder (one .eml file, or every one in a folder) and removes\n"
    "each one delivered; one that fails again stays, with its new failure.\n"
    "The folder and its files must be the user's own, no links, and writable\n"
    "by nobody else; a file holding a NUL byte is left as it is.\n"
    "--spool lists the mails waiting in the settings file's spool_dir (name,\n"
    "recipients, server, age, attempts, next try, last failure and its class,\n"
    "and why the settings in force would skip it); --flush tries every one\n"
    "queued with the settings' sign-in now, each to the server it was queued\n"
    "for, and prints a line for each one still failing, given up or skipped;\n"
    "with --server it sends every one there instead, with the settings in\n"
    "force (a mail queued over TLS never goes without it).\n"
    "--probe connects with the settings in force, shows the greeting, the EHLO\n"
    "keywords, the TLS version and cipher, the server's certificate and its\n"
    "SHA-256 fingerprint (as smtp_tls_fingerprint takes it, shown also for a\n"
    "certificate not trusted), gets an OAuth token when one is configured and\n"
    "signs in, showing the server's whole answer, then QUITs: no mail is sent;\n"
    "with --library, the settings are those of that library (on Windows, the\n"
    "ZELMail.ini beside it). --protect (Windows) reads a secret from standard input and prints\n"
    "it as dpapi:<Base64>, protected for this user, for the settings file.\n"
    "\n"
    "zelmail-send is not a sendmail replacement: it takes no recipients from\n"
    "the mail's header (sendmail -t) and no sendmail options (-f, -i, -oi).\n"
    "For cron's mail, install a mail transport agent that provides\n"
    "/usr/sbin/sendmail (on Debian: default-mta, or msmtp-mta to relay to a\n"
    "server) and set MAILTO in the crontab.\n"
    "\n"
    "Exit status:\n"
    "   0  delivered (to every recipient)\n"
    "  64  wrong command line\n"
    "  65  a file to resend is not a kept mail; --flush: an entry was put aside\n"
    "  66  the body, password or resend file cannot be read\n"
    "  67  the server refused a recipient for good (5xx)\n"
    "  69  the server refused the mail for good (5xx), the MAPI library failed,\n"
    "      the library cannot be loaded, or the secure settings stopped the\n"
    "      mail (certificate, no STARTTLS, login without TLS, over SIZE), or no\n"
    "      OAuth token could be had (the endpoint refused, the token command failed)\n"
    "  70  the library did not report the mail's outcome\n"
    "  75  a temporary failure (4xx, no connection, no answer, or no answer\n"
    "      after the mail's final dot): try again later; with spool_dir the\n"
    "      library tries again itself. --spool: mails are waiting;\n"
    "      --flush: a mail is still failing or was skipped (69: given up)\n"
    "  78  the library refused its settings file: nothing was sent (75 when\n"
    "      it was out of reach for a passing cause, such as no descriptor left)\n"
    "The exit status follows the outcome wherever the log goes\n"
    "(syslog and debug too): the library tells it on a channel of its own.\n";

bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h") arg = "--help";
    // A bare "--" is refused as well, as it has no name. The lone "-" of --body gets through
    // because values are taken further down without this test.
    if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
      error = "unexpected argument \"" + arg + "\"";
      return false;
    }
    std::string name = arg.substr(2), value;
    const std::size_t equals = name.find('=');
    const bool inline_value = equals != std::string::npos;
    if (inline_value) {
      // For "--port=25" the "=" is at 4: the value is "25" and the cut leaves "port". Only the
      // first "=" splits, so "--subject=a=b" gives "a=b". The value has to be copied before erase
      // drops it.
      value = name.substr(equals + 1);
      name.erase(equals);
    }
    const KnownOption* option = Find(name);
    if (option == nullptr) {
      error = "unknown option --" + name;
      return false;
    }
    if (!option->takesValue && inline_value) {
      error = "option --" + name + " takes no value";
      return false;
    }
    if (option->takesValue && !inline_value) {
      if (i + 1 >= argc) {
        error = "option --" + name + " needs a value";
        return false;
      }
      // The next argument is taken whatever it looks like: "--subject --help" sets the subject to
      // "--help". An empty one counts as given, which is how --from '' gets through.
      value = argv[++i];
    }
    // As with getopt, the last of a repeated option counts, but for the
    // ones that add up.
    std::vector<std::string>& given = options.values[name];
    if (!option->repeats) given.clear();
    given.push_back(value);
  }
  return true;
}

std::vector<std::string> RecipientEntries(const std::vector<std::string>& values) {
  std::vector<std::string> entries;
  // Each --to value is split on its own, so a bare name at the end of one never joins an address
  // in the next.
  for (const std::string& value : values) {
    // The library's own splitting, at "," too.
    std::vector<std::string> pieces;
    for (const zel::ListPiece& piece : zel::SplitRecipientList(value, true)) {
      pieces.emplace_back(piece.text);
      if (piece.endedBy == ';') pieces.push_back(";");  // where a comma may not join
    }
    // A bare name before a comma ("Doe, John <...>") joins the piece after
    // it when that one holds the address in <>.
    std::string entry;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i] == ";") continue;
      entry += pieces[i];
      const bool bare = entry.find('@') == std::string::npos && entry.find('<') == std::string::npos;
      const bool next_angled = i + 1 < pieces.size() && pieces[i + 1] != ";" &&
                               pieces[i + 1].find('<') != std::string::npos;
      if (bare && next_angled && !Trimmed(entry).empty()) {
        entry += ',';
        continue;
      }
      // Blank pieces, such as a trailing comma may leave, are dropped here, so no returned entry
      // is empty.
      if (const std::string trimmed = Trimmed(entry); !trimmed.empty()) entries.push_back(trimmed);
      entry.clear();
    }
  }
  return entries;
}

std::string RecipientList(const std::vector<std::string>& entries) {
  std::string list;
  for (const std::string& entry : entries) {
    // An entry can hold a comma of its own after a join, so the ";" is what keeps entries apart.
    // No entries give an empty string.
    if (!list.empty()) list += ';';
    list += entry;
  }
  return list;
}

bool CheckOptions(const Options& options, std::string& error) {
  // main answers these three before it looks at the other options, so nothing else on the line is
  // checked.
  if (options.Has("help") || options.Has("version") || options.Has("protect")) return true;
  if (options.Has("probe")) {
    // Each stray option overwrites the message, so one is named even when several are wrong. The
    // tests below act only while error is still empty.
    for (const auto& [name, values] : options.values)
      if (name != "probe" && name != "server" && name != "port" && name != "library")
        error = "--probe sends no mail: no --" + name;
    if (error.empty() && options.Get("server").empty()) error = "--probe needs --server";
    if (error.empty() && options.Has("port")) error = PortError(options.Get("port"));
    // The result rests on error being empty on entry; ParseOptions does not touch it when it
    // succeeds.
    return error.empty();
  }
  if (options.Has("spool") || options.Has("flush")) {
    // The spool's mails carry their own envelope and server; --flush
    // --server moves them to another one.
    const bool flush = options.Has("flush");
    for (const auto& [name, values] : options.values)
      if (name != "spool" && name != "flush" && name != "library" && (!flush || (name != "server" && name != "port")))
        error = "--spool and --flush take no --" + name;
    if (options.Has("spool") && flush) error = "--spool or --flush, not both";
    if (error.empty() && options.Has("port") && options.Get("server").empty()) error = "--flush --port needs --server";
    if (error.empty() && options.Has("port")) error = PortError(options.Get("port"));
    return error.empty();
  }
  const bool mapi = options.Has("mapi"), resend = options.Has("resend");
  if (resend) {
    if (mapi) error = "--resend sends by SMTP: give --server, not --mapi";
    for (const char* mailOption : {"to", "from", "subject", "body"})
      if (options.Has(mailOption)) error = std::string("--resend takes the mail from its file, not --") + mailOption;
  } else {
    // Tested on the split entries, not the raw text, so a --to of blanks and separators counts as
    // missing.
    if (RecipientEntries(options.All("to")).empty()) error = "--to is required";
    // No silent null sender: it must be asked for with --from ''. MAPI
    // passes no sender (the MAPI library's own setting is used), so there
    // --from is neither needed nor taken.
    else if (!mapi && !options.Has("from")) error = "--from is required (--from '' for the null sender)";
  }
  if (error.empty() && !mapi && options.Get("server").empty()) error = "--server is required (or --mapi)";
  // With --mapi the port is neither checked nor read: main uses 25 without parsing the text.
  if (error.empty() && options.Has("port") && !mapi) error = PortError(options.Get("port"));
  return error.empty();
}

}  // namespace zelmail_send
