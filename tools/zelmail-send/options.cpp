// SPDX-License-Identifier: MIT

#include "options.h"

#include <string_view>

namespace zelmail_send {
namespace {

struct KnownOption {
  const char* name;
  bool takesValue;
};

constexpr KnownOption kOptions[] = {
    {"library", true}, {"server", true},  {"port", true},    {"from", true},
    {"to", true},      {"subject", true}, {"body", true},    {"mapi", true},
    {"profile", true}, {"password-file", true}, {"resend", true}, {"service", false},
    {"help", false},   {"version", false}, {"probe", false}, {"protect", false},
};

const KnownOption* Find(std::string_view name) {
  for (const KnownOption& option : kOptions)
    if (name == option.name) return &option;
  return nullptr;
}

// Empty for a good --port value.
std::string PortError(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(text) > 65535)
    return "--port must be a number from 0 to 65535 (0 means 25), not \"" + text + "\"";
  return {};
}

}  // namespace

const char* const kUsage =
    "usage: zelmail-send [--library PATH] --server HOST [--port N] --from ADDR\n"
    "                    --to LIST [--subject TEXT] [--body FILE|-]\n"
    "       zelmail-send [--library PATH] --mapi LIBRARY [--profile NAME]\n"
    "                    [--password-file FILE] --from ADDR --to ADDR [--subject TEXT] [--body FILE|-]\n"
    "       zelmail-send [--library PATH] --server HOST [--port N] --resend FILE|FOLDER\n"
    "       zelmail-send --server HOST [--port N] --probe\n"
    "       zelmail-send --protect < SECRET\n"
    "       zelmail-send --help | --version\n"
    "\n"
    "Sends one mail through the ZELMail library, as its hosts do, and says how\n"
    "it went: the library's delivery log goes to standard error (or where\n"
    "ZELMAIL_LOG names a file). --from '' sends with the null sender <>.\n"
    "The body comes from FILE, or from standard input. --service starts the\n"
    "library as a service (MAPI). --resend delivers mails kept in a\n"
    "dead-letter folder (one .eml file, or every one in a folder) and removes\n"
    "each one delivered; one that fails again stays, with its new failure.\n"
    "--probe connects with the settings in force, shows the greeting, the EHLO\n"
    "keywords, the TLS version and cipher, the server's certificate, gets an\n"
    "OAuth token when one is configured and signs in, then QUITs: no mail is\n"
    "sent. --protect (Windows) reads a secret from standard input and prints\n"
    "it as dpapi:<Base64>, protected for this user, for the settings file.\n"
    "\n"
    "Exit status:\n"
    "   0  delivered (to every recipient)\n"
    "  64  wrong command line\n"
    "  65  a file to resend is not a kept mail\n"
    "  66  the body, password or resend file cannot be read\n"
    "  67  the server refused a recipient for good (5xx)\n"
    "  69  the server refused the mail for good (5xx), the MAPI library failed,\n"
    "      the library cannot be loaded, or the secure settings stopped the\n"
    "      mail (certificate, no STARTTLS, login without TLS, over SIZE), or no\n"
    "      OAuth token could be had (the endpoint refused, the token command failed)\n"
    "  70  the library did not report the mail's outcome\n"
    "  75  a temporary failure (4xx, no connection, no answer, the token endpoint's\n"
    "      5xx or silence): try again later\n"
    "  78  the library refused its settings file: nothing was sent\n"
    "With ZELMAIL_LOG=syslog or debug the outcome goes there, and the exit\n"
    "status only says that the mail was handed to the library.\n";

bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h") arg = "--help";
    if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
      error = "unexpected argument \"" + arg + "\"";
      return false;
    }
    std::string name = arg.substr(2), value;
    const std::size_t equals = name.find('=');
    const bool inline_value = equals != std::string::npos;
    if (inline_value) {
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
      value = argv[++i];
    }
    options.values[name] = value;
  }
  return true;
}

bool CheckOptions(const Options& options, std::string& error) {
  if (options.Has("help") || options.Has("version") || options.Has("protect")) return true;
  if (options.Has("probe")) {
    for (const char* mailOption : {"to", "from", "subject", "body", "mapi", "resend"})
      if (options.Has(mailOption)) error = std::string("--probe sends no mail: no --") + mailOption;
    if (error.empty() && options.Get("server").empty()) error = "--probe needs --server";
    if (error.empty() && options.Has("port")) error = PortError(options.Get("port"));
    return error.empty();
  }
  const bool mapi = options.Has("mapi"), resend = options.Has("resend");
  if (resend) {
    if (mapi) error = "--resend sends by SMTP: give --server, not --mapi";
    for (const char* mailOption : {"to", "from", "subject", "body"})
      if (options.Has(mailOption)) error = std::string("--resend takes the mail from its file, not --") + mailOption;
  } else {
    if (options.Get("to").empty()) error = "--to is required";
    // No silent null sender: it must be asked for with --from ''.
    else if (!options.Has("from")) error = "--from is required (--from '' for the null sender)";
  }
  if (error.empty() && !mapi && options.Get("server").empty()) error = "--server is required (or --mapi)";
  if (error.empty() && options.Has("port") && !mapi) error = PortError(options.Get("port"));
  return error.empty();
}

}  // namespace zelmail_send
