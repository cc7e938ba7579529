// SPDX-License-Identifier: MIT

#include "library/delivery_log.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "platform/process_environment.h"

namespace zel {
namespace {

// Turns delivery outcomes and text from outside into one-line key=value words, and writes finished
// lines to a log sink. Quoted and Field both end in AppendEscaped, which keeps a line break in a
// server's reply from splitting a log line. FailureWords and RefusedWords combine them with
// ClassWords, while HintText picks advice from the outcome. CDeliveryLog::Open chooses the sink by
// target, and Write puts time and process id in front where the sink asks for them.
void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void CivilFromDays(long long days, int& year, unsigned& month, unsigned& day) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths don't depend on the year.
  days += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down: day -1 falls
  // in era -1, not 0. An era is 400 years, 146097 days.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365, giving a year of the era from 0 to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and five of them from March on span 153 days. For 1970-01-01,
  // doy is 306, so mp is 10, day 1 and month 1.
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February still belong to the year that began the March before, hence the added
  // one: 369 + 1600 + 1 is 1970.
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// `most` counts bytes before escaping, so the result can be longer. The dots inside the quotes
// show that text was cut.
std::string QuotedUpTo(std::string_view text, std::size_t most) {
  const bool cut = text.size() > most;
  if (cut) text = text.substr(0, most);
  std::string out = "\"";
  AppendEscaped(out, text);
  if (cut) out += "...";
  out += '"';
  return out;
}

// The cast matters: isalnum is undefined for negative char values. Space, quote, backslash and '='
// are not bare, so a value holding one gets quoted.
bool Bare(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view(".-_+@:/<>,[]").find(c) != std::string_view::npos;
}

}  // namespace

std::string Quoted(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return QuotedUpTo(text, kMaxLoggedText);
}

std::string Field(std::string_view text) {
  if (!text.empty() && text.size() <= kMaxLoggedField && std::all_of(text.begin(), text.end(), Bare))
    return std::string(text);
  return QuotedUpTo(text, kMaxLoggedField);
}

namespace {

// "2026-12-24T05:30:00" for `seconds` since the epoch, in UTC, and then
// `fraction` ("Z", ".123Z").
std::string UtcDateTime(long long seconds, const char* fraction) {
  const long long days = seconds / 86400;
  // Expects seconds from 0 up, as a negative remainder would not be a time of day. For 19800 the
  // time is 05:30:00.
  const long long inDay = seconds % 86400;
  int year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld%s", year, month, day, inDay / 3600,
                inDay / 60 % 60, inDay % 60, fraction);
  return text;
}

}  // namespace

std::string UtcTime(long long seconds) { return UtcDateTime(seconds, "Z"); }

std::string ClassWords(FailureClass failureClass, const std::string& dsn) {
  std::string words = std::string(" class=") + ClassName(failureClass);
  if (!dsn.empty()) words += " dsn=" + Field(dsn);
  return words;
}

std::string SecondsText(std::chrono::milliseconds took) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(took.count()) / 1000.0);
  return text;
}

namespace {

// The failure's text, and the settings file's key that set the option it
// came from: the session knows the option, only the library its key.
std::string WithSettingsKey(const DeliveryOutcome& outcome) {
  // No default case: an option without a key of its own falls out of the switch to the plain
  // reply.
  switch (outcome.faultyOption) {
    case FaultyOption::None: break;
    case FaultyOption::Security: return outcome.reply + " (smtp_security)";
    case FaultyOption::CaFile: return outcome.reply + " (smtp_ca_file)";
    case FaultyOption::Fingerprint: return outcome.reply + " (smtp_tls_fingerprint)";
  }
  return outcome.reply;
}

}  // namespace

// A hint the outcome already carries wins; the failed step is looked at only when there is none.
std::string HintText(const DeliveryOutcome& outcome) {
  if (outcome.sent) return {};
  switch (outcome.hint) {
    case SettingsHint::None: break;
    case SettingsHint::ImplicitTls:
      return "the server speaks TLS from its first byte (as on port 465): set smtp_security = tls";
    case SettingsHint::StartTls:
      return "the server takes mail only after STARTTLS: set smtp_security = starttls";
    case SettingsHint::TrustedRoots:
      return "the server's certificate is not trusted here: set smtp_ca_file to the CA that issued it, or pin it "
             "with smtp_tls_fingerprint (zelmail-send --probe shows its SHA-256)";
  }
  // Microsoft's answer once a tenant has turned Basic authentication off.
  if (outcome.failedStep == DeliveryStep::Auth && outcome.dsn == "5.7.30")
    return "the server wants OAuth: set smtp_auth and oauth_token_url or oauth_token_command";
  // The token step's failures are this library's own words.
  if (outcome.failedStep == DeliveryStep::Token) {
    const std::string& why = outcome.reply;
    // Matched by wording, so rewording these failures where they are made silently loses the hint.
    if (why.find("oauth_token_cache") != std::string::npos &&
        (why.find("writable by other users") != std::string::npos || why.find("not owned by this user") != std::string::npos))
      return "the folder of oauth_token_cache must be this user's own and writable by nobody else (chmod 700 it)";
    if (why.find("certificate") != std::string::npos)
      return "the token endpoint's certificate is not trusted here: set oauth_ca_file to the CA that issued it";
  }
  return {};
}

// Starts without a space, unlike ClassWords, so the caller puts one in front.
std::string FailureWords(const DeliveryOutcome& outcome) {
  return std::string("step=") + StepName(outcome.failedStep) + " reply=" + Quoted(WithSettingsKey(outcome)) +
         ClassWords(outcome.failureClass, outcome.dsn);
}

std::string RefusedWords(const RefusedRecipient& r) {
  return std::string("step=") + StepName(r.step) + " rcpt=" + Field("<" + r.address + ">") +
         " reply=" + Quoted(r.reply) + ClassWords(r.failureClass, r.dsn);
}

std::string UtcTimestamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // One clock reading supplies both parts, so seconds and fraction agree: 1500 ms splits into
  // second 1 and ".500Z".
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03lldZ", ms % 1000);
  return UtcDateTime(ms / 1000, fraction);
}

void CDeliveryLog::Write(std::string_view event, bool warning) {
  if (!sink_->WantsPrefix()) {
    sink_->Write(event, warning);
    return;
  }
  std::string line = UtcTimestamp();
  line += " zelmail[";
  line += std::to_string(platform::ProcessId());
  line += "]: ";
  line += event;
  sink_->Write(line, warning);
}

// A target other than the three fixed words is taken as a file path. Without a sink the result is
// null, and the caller must check for it.
std::unique_ptr<CDeliveryLog> CDeliveryLog::Open(const std::string& target, std::string& why) {
  std::unique_ptr<platform::LogSink> sink;
  if (target == "stderr") {
    sink = platform::OpenStandardErrorLog();
  } else if (target == "syslog") {
    sink = platform::OpenSystemLog();
    if (!sink) why = "there is no syslog on this system";
  } else if (target == "debug") {
    sink = platform::OpenDebuggerLog();
    if (!sink) why = "there is no debugger output on this system";
  } else {
    sink = platform::OpenAppendLog(target, why);
    // `why` already holds the reason from OpenAppendLog; it is wrapped here to name the file too.
    if (!sink) why = "cannot open the log file " + target + ": " + why;
  }
  return sink ? std::make_unique<CDeliveryLog>(std::move(sink)) : nullptr;
}

}  // namespace zel
