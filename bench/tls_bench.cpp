// SPDX-License-Identifier: MIT
// Benchmark 6: secure submission. Mails per second over STARTTLS with AUTH
// PLAIN, one connection (and one TLS handshake) per mail, to one aiosmtpd
// that requires both (tools/dump-smtp-server.py), with a certificate made
// by openssl for the run. The library's DeliverJobViaSmtp, beside libcurl
// doing the same (a new easy handle per mail, CURLOPT_USE_SSL =
// CURLUSESSL_ALL) and Python's smtplib (starttls(), login(), a new SMTP
// object per mail), in alternating rounds against the same server. Then
// XOAUTH2 with a cached token against AUTH PLAIN, both the library's, to
// the same server in alternating rounds: once held, a token should cost
// nothing. Last, a burst over one connection: smtp_reuse against the
// library without it, libcurl with one easy handle and smtplib with one
// SMTP object, over STARTTLS with AUTH and plain.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mailer/mail_job.h"
#include "smtp/oauth_tokens.h"
#include "smtp/smtp_connections.h"
#include "smtp/smtp_delivery.h"
#include "support/bench_support.h"
#include "support/child_process.h"
#include "support/curl_peer.h"

namespace zb = zel::bench;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTo = "ann@example.org";
constexpr const char* kFrom = "host@example.org";
constexpr const char* kUser = "bench@example.org";
constexpr const char* kPassword = "bench password";
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kToken = "bench-access-token";

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "bench_tls: %s\n", why.c_str());
  std::exit(2);
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A CA and a server certificate for 127.0.0.1 signed by it, in `dir`.
void MakeCertificates(const fs::path& dir) {
  const std::string d = dir.string();
  const std::string quiet = " >/dev/null 2>&1";
  if (!Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
           "/ca.pem -subj /CN=bench-ca -days 2 -addext basicConstraints=critical,CA:TRUE" + quiet) ||
      !Run("openssl req -newkey rsa:2048 -nodes -keyout " + d + "/server.key -out " + d +
           "/server.csr -subj /CN=localhost" + quiet) ||
      !Run("printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' >" + d + "/server.ext") ||
      !Run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
           "/ca.key -days 2 -extfile " + d + "/server.ext -out " + d + "/server.pem" + quiet))
    Fail("openssl could not make the certificates");
}

// aiosmtpd requiring STARTTLS and AUTH, storing what it takes in `dir`;
// with `plain`, in `dir`/plain, taking mail without either.
class SubmissionServer {
 public:
  explicit SubmissionServer(const fs::path& certificates, bool plain = false)
      : dir_(plain ? certificates / "plain" : certificates) {
    const std::string c = certificates.string(), d = dir_.string();
    std::vector<std::string> arguments = {ZELMAIL_SOURCE_DIR "/tools/dump-smtp-server.py", "--dir", d + "/mail",
                                          "--port-file", d + "/port"};
    if (!plain)
      arguments.insert(arguments.end(),
                       {"--tls-cert", c + "/server.pem", "--tls-key", c + "/server.key", "--require-starttls",
                        "--auth", std::string(kUser) + ":" + kPassword, "--oauth-tokens", c + "/tokens",
                        "--oauth-user", kUser});
    fs::create_directories(dir_);
    const fs::path dir = dir_;
    server_ = std::make_unique<zel::test::ChildProcess>(zel::test::ChildProcess::Program(kPython, arguments));
    for (int i = 0; i < 3000 && !fs::exists(dir / "port"); ++i) {
      if (server_->Wait(0) != -1) Fail("aiosmtpd did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    port_ = static_cast<unsigned>(std::atoi(ReadFile(dir / "port").c_str()));
    if (port_ == 0) Fail("aiosmtpd did not start");
  }
  unsigned Port() const { return port_; }
  // Mails stored so far.
  int Count() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "mail", ec))
      if (e.path().extension() == ".eml") ++n;
    return n;
  }

 private:
  fs::path dir_;
  std::unique_ptr<zel::test::ChildProcess> server_;
  unsigned port_ = 0;
};

// The token the server takes, and a token cache that holds it for an hour:
// the library's token source then never asks its endpoint, which is not
// there (nothing listens on port 1).
std::shared_ptr<zel::CTokenSource> CachedTokens(const fs::path& dir) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  std::ofstream(dir / "tokens") << kToken << " " << now + 7200 << "\n";
  zel::OAuthSettings settings;
  settings.tokenUrl = "https://127.0.0.1:1/token";
  settings.clientId = "bench";
  settings.refreshToken = "bench-refresh";
  settings.tokenCache = (dir / "token-cache" / "tokens.json").string();
  fs::create_directory(dir / "token-cache");
  fs::permissions(dir / "token-cache", fs::perms::owner_all);
  const std::string cache = "{\"token_url\":\"" + settings.tokenUrl + "\",\"client_id\":\"bench\",\"scope\":\"\","
                            "\"configured_refresh_token\":\"bench-refresh\",\"refresh_token\":\"bench-refresh\","
                            "\"access_token\":\"" + std::string(kToken) + "\",\"expires_at\":" +
                            std::to_string(now + 3600) + "}\n";
  std::ofstream(settings.tokenCache) << cache;
  fs::permissions(settings.tokenCache, fs::perms::owner_read | fs::perms::owner_write);
  return std::make_shared<zel::COAuthTokens>(settings);
}

// Seconds for `count` mails; each side makes its mails before the clock.
// With `tokens`, XOAUTH2 with them; else AUTH PLAIN with the password.
// With `reuse`, smtp_reuse's kept connection carries the mails, and its
// QUIT is timed with them. An empty `caFile` sends plain, without AUTH.
double LibraryRun(unsigned port, const std::string& caFile, const std::string& body, int count,
                  std::shared_ptr<zel::CTokenSource> tokens = nullptr, bool reuse = false) {
  std::vector<zel::CMailJob> jobs;
  for (int i = 0; i < count; ++i) jobs.emplace_back(kTo, kFrom, "TLS rate", body);
  zel::SmtpOptions options;
  if (!caFile.empty()) {
    options.security.mode = zel::SmtpSecurity::Mode::kStartTls;
    options.security.user = kUser;
    options.security.password = kPassword;
    options.security.caFile = caFile;
    options.security.auth = tokens ? zel::AuthChoice::kXoauth2 : zel::AuthChoice::kPassword;
    options.security.tokens = std::move(tokens);
  }
  options.reuse.enabled = reuse;
  return zb::TimedDeliveries(port, jobs, options);
}

double CurlRun(unsigned port, const std::string& caFile, const std::string& body, int count) {
  return zb::CurlMailRun(port, kFrom, kTo, "TLS rate", body, count, {caFile, kUser, kPassword}, false);
}

// libcurl keeping its connection: one easy handle for every mail.
double CurlOneHandleRun(unsigned port, const std::string& caFile, const std::string& body, int count) {
  return zb::CurlMailRun(port, kFrom, kTo, "TLS rate", body, count, {caFile, kUser, kPassword}, true);
}

// smtplib keeping its connection: one SMTP object, one STARTTLS and login.
double PythonOneObjectRun(unsigned port, const std::string& caFile, std::size_t bodySize, int count) {
  static const char* kScript = R"(
import smtplib, ssl, sys, time
port, ca, size, count, user, password = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
line = b"x" * 76 + b"\r\n"
mail = b"From: host@example.org\r\nTo: <ann@example.org>\r\nSubject: TLS rate\r\n\r\n" + line * (size // len(line))
start = time.monotonic()
with smtplib.SMTP("127.0.0.1", port, local_hostname="bench") as s:
    if ca:
        s.starttls(context=ssl.create_default_context(cafile=ca))
        s.login(user, password)
    for i in range(count):
        s.sendmail("host@example.org", ["ann@example.org"], mail)
print(time.monotonic() - start)
)";
  zel::test::ChildProcess python = zel::test::ChildProcess::Program(
      kPython, {"-c", kScript, std::to_string(port), caFile, std::to_string(bodySize), std::to_string(count), kUser,
                kPassword});
  const std::string seconds = python.ReadLine(600000);
  if (python.Wait(30000) != 0 || seconds.empty()) Fail("smtplib did not send its mails");
  return std::atof(seconds.c_str());
}

// smtplib times its own loop, so the interpreter's start stays out.
double PythonRun(unsigned port, const std::string& caFile, std::size_t bodySize, int count) {
  static const char* kScript = R"(
import smtplib, ssl, sys, time
port, ca, size, count, user, password = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
line = b"x" * 76 + b"\r\n"
mail = b"From: host@example.org\r\nTo: <ann@example.org>\r\nSubject: TLS rate\r\n\r\n" + line * (size // len(line))
mails = [mail] * count
start = time.monotonic()
for m in mails:
    context = ssl.create_default_context(cafile=ca)
    with smtplib.SMTP("127.0.0.1", port, local_hostname="bench") as s:
        s.starttls(context=context)
        s.login(user, password)
        s.sendmail("host@example.org", ["ann@example.org"], m)
print(time.monotonic() - start)
)";
  zel::test::ChildProcess python = zel::test::ChildProcess::Program(
      kPython, {"-c", kScript, std::to_string(port), caFile, std::to_string(bodySize), std::to_string(count), kUser,
                kPassword});
  const std::string seconds = python.ReadLine(600000);
  if (python.Wait(30000) != 0 || seconds.empty()) Fail("smtplib did not send its mails");
  return std::atof(seconds.c_str());
}

void Rate(const SubmissionServer& server, const std::string& caFile, std::size_t size, const char* label) {
  // Many short rounds: the machine's load drifts within seconds here, and
  // each round's three runs see nearly the same of it.
  const int count = zb::IsShort() ? 20 : 30;
  const int rounds = zb::IsShort() ? 4 : 20;
  const std::string body = zb::PlainBody(size);
  // A few mails each first: the server's and each side's first connection
  // pay one-time costs (imports, the TLS libraries' set-up) the rate is not about.
  LibraryRun(server.Port(), caFile, body, 5);
  CurlRun(server.Port(), caFile, body, 5);
  PythonRun(server.Port(), caFile, size, 5);
  const int before = server.Count();
  // The order of the three reverses every round, so who goes first alternates as well.
  const std::vector<zb::AlternatedSide> r =
      zb::Alternate(rounds, {[&] { return LibraryRun(server.Port(), caFile, body, count); },
                             [&] { return CurlRun(server.Port(), caFile, body, count); },
                             [&] { return PythonRun(server.Port(), caFile, size, count); }});
  const zb::AlternatedSide &lib = r[0], &curl = r[1], &python = r[2];
  // Each side's mails must all have arrived, or its rate means nothing.
  const int expected = before + 3 * rounds * count;
  for (int i = 0; i < 500 && server.Count() < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool allThere = server.Count() == expected;
  char line[512];
  std::snprintf(line, sizeof line,
                "starttls+auth rate %s x %d, %d rounds: library %.0f mails/s, libcurl %.0f mails/s, smtplib %.0f "
                "mails/s; ratio to libcurl %.2f (rounds %.2f to %.2f), to smtplib %.2f (target >= 1.0 to libcurl)%s",
                label, count, rounds, lib.MedianRate(count), curl.MedianRate(count), python.MedianRate(count),
                curl.ratio, curl.low, curl.high, python.ratio, allThere ? "" : "; the server did not get every mail");
  zb::Report(line, allThere && curl.ratio >= 1.0);
}

// A burst over one connection: the library with smtp_reuse against itself
// without it, libcurl with one easy handle and smtplib with one SMTP object.
// An empty `caFile`: the same, plain and without AUTH.
void BurstRate(const SubmissionServer& server, const std::string& caFile) {
  const bool plain = caFile.empty();
  const int count = zb::IsShort() ? 200 : 1000;
  const int rounds = zb::IsShort() ? 2 : 6;
  const std::string body = zb::PlainBody(1024);
  LibraryRun(server.Port(), caFile, body, 5, nullptr, true);
  CurlOneHandleRun(server.Port(), caFile, body, 5);
  PythonOneObjectRun(server.Port(), caFile, 1024, 5);
  const int before = server.Count();
  const std::vector<zb::AlternatedSide> r = zb::Alternate(
      rounds, {[&] { return LibraryRun(server.Port(), caFile, body, count, nullptr, true); },
               [&] { return LibraryRun(server.Port(), caFile, body, count / 10); },
               [&] { return CurlOneHandleRun(server.Port(), caFile, body, count); },
               [&] { return PythonOneObjectRun(server.Port(), caFile, 1024, count); }});
  const zb::AlternatedSide &reuse = r[0], &own = r[1], &curl = r[2], &python = r[3];
  const int expected = before + rounds * (3 * count + count / 10);
  for (int i = 0; i < 1000 && server.Count() < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool allThere = server.Count() == expected;
  // The side without reuse sends a tenth of the mails: its ratio is of rates.
  const double toOwn = own.MedianRate(count / 10) > 0 ? reuse.MedianRate(count) / own.MedianRate(count / 10) : 0;
  char line[600];
  std::snprintf(line, sizeof line,
                "%s burst 1KB x %d, %d rounds: smtp_reuse %.0f mails/s, one connection per mail %.0f "
                "mails/s, libcurl one handle %.0f mails/s, smtplib one SMTP %.0f mails/s; ratio to libcurl %.2f, to "
                "smtplib %.2f, to no reuse %.2f (targets >= 1.0, >= 1.0%s)%s",
                plain ? "plain" : "starttls+auth", count, rounds, reuse.MedianRate(count),
                own.MedianRate(count / 10), curl.MedianRate(count),
                python.MedianRate(count), curl.ratio, python.ratio, toOwn, plain ? "" : ", >= 3.0",
                allThere ? "" : "; the server did not get every mail");
  // Without a handshake and a login to save, no reuse has no gain to show.
  zb::Report(line, allThere && curl.ratio >= 1.0 && python.ratio >= 1.0 && (plain || toOwn >= 3.0));
}

// XOAUTH2 with a token held from the cache against AUTH PLAIN.
void TokenRate(const SubmissionServer& server, const std::string& caFile,
               const std::shared_ptr<zel::CTokenSource>& tokens) {
  const int count = zb::IsShort() ? 20 : 30;
  const int rounds = zb::IsShort() ? 4 : 20;
  const std::string body = zb::PlainBody(1024);
  LibraryRun(server.Port(), caFile, body, 5, tokens);  // reads the cache once
  const int before = server.Count();
  const std::vector<zb::AlternatedSide> r =
      zb::Alternate(rounds, {[&] { return LibraryRun(server.Port(), caFile, body, count); },
                             [&] { return LibraryRun(server.Port(), caFile, body, count, tokens); }});
  const zb::AlternatedSide &plain = r[0], &token = r[1];
  const int expected = before + 2 * rounds * count;
  for (int i = 0; i < 500 && server.Count() < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool allThere = server.Count() == expected;
  // The ratio is the PLAIN run's time over XOAUTH2's: the token side's rate as a share of PLAIN's.
  const double share = token.ratio > 0 ? 1.0 / token.ratio : 0;
  char line[512];
  std::snprintf(line, sizeof line,
                "starttls+xoauth2 cached token 1KB x %d, %d rounds: XOAUTH2 %.0f mails/s, AUTH PLAIN %.0f mails/s; "
                "ratio to PLAIN %.2f (rounds %.2f to %.2f) (target >= 0.95)%s",
                count, rounds, token.MedianRate(count), plain.MedianRate(count), share,
                token.high > 0 ? 1.0 / token.high : 0, token.low > 0 ? 1.0 / token.low : 0,
                allThere ? "" : "; the server did not get every mail");
  zb::Report(line, allThere && share >= 0.95);
}

}  // namespace

int main(int argc, char** argv) {
  zb::ParseArgs(argc, argv);
  char dir[] = "/tmp/zelmail-bench-tls.XXXXXX";
  if (::mkdtemp(dir) == nullptr) Fail("no temporary directory");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    MakeCertificates(dir);
    SubmissionServer server(dir);
    const std::string caFile = std::string(dir) + "/ca.pem";
    Rate(server, caFile, 1024, "1KB");
    Rate(server, caFile, 100 * 1024, "100KB");
    TokenRate(server, caFile, CachedTokens(dir));
    BurstRate(server, caFile);
    BurstRate(SubmissionServer(dir, true), "");
  }
  curl_global_cleanup();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
