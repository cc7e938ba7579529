#include "support/scripted_smtp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

namespace zel::test {

using Clock = std::chrono::steady_clock;

ServerStep Say(const std::string& line) { return {ServerStep::kSend, line + "\r\n"}; }
ServerStep Raw(const std::string& bytes) { return {ServerStep::kSend, bytes}; }
ServerStep Drip(const std::string& bytes) { return {ServerStep::kDrip, bytes}; }
ServerStep Hear() { return {ServerStep::kHear, {}}; }
ServerStep HearData() { return {ServerStep::kHearData, {}}; }
ServerStep HangUp() { return {ServerStep::kHangUp, {}}; }
ServerStep Silence() { return {ServerStep::kSilence, {}}; }
ServerStep Stall() { return {ServerStep::kStall, {}}; }

ServerScript AcceptingScript(int recipients) {
  ServerScript s{Say("220 scripted.test ESMTP"), Hear(), Say("250 scripted.test"),
                 Hear(), Say("250 2.1.0 Ok")};
  for (int i = 0; i < recipients; ++i) {
    s.push_back(Hear());
    s.push_back(Say("250 2.1.5 Ok"));
  }
  for (const ServerStep& step : {Hear(), Say("354 End data with <CR><LF>.<CR><LF>"), HearData(),
                                 Say("250 2.0.0 Ok: queued"), Hear(), Say("221 2.0.0 Bye")})
    s.push_back(step);
  return s;
}

ServerScript AnswerAt(ServerScript script, int index, const ServerScript& answer, bool endsSession) {
  auto isHear = [](const ServerStep& s) { return s.kind == ServerStep::kHear || s.kind == ServerStep::kHearData; };
  auto begin = script.begin();
  for (int seen = 0; seen < index && begin != script.end(); ++begin)
    if (isHear(*begin)) ++seen;
  auto end = begin;
  while (end != script.end() && !isHear(*end)) ++end;
  if (endsSession) end = script.end();
  begin = script.erase(begin, end);
  script.insert(begin, answer.begin(), answer.end());
  return script;
}

ScriptedSmtpServer::ScriptedSmtpServer(ServerScript script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // A small receive buffer, so that a stalled server soon stops taking data.
  const int buffer = 64 * 1024;
  if (listener_ >= 0) ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "scripted server: cannot listen on 127.0.0.1";
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedSmtpServer::~ScriptedSmtpServer() {
  Finish();
  for (int fd : {listener_, stopPipe_[0], stopPipe_[1]})
    if (fd >= 0) ::close(fd);
}

std::string ScriptedSmtpServer::Finish() {
  if (thread_.joinable()) {
    const char stop = 's';
    if (::write(stopPipe_[1], &stop, 1) != 1) ADD_FAILURE() << "scripted server: cannot stop";
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  return transcript_;
}

bool ScriptedSmtpServer::Connected() {
  std::lock_guard lock(mutex_);
  return connected_;
}

std::string ScriptedSmtpServer::Transcript() {
  std::lock_guard lock(mutex_);
  return transcript_;
}

bool ScriptedSmtpServer::Wait(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

void ScriptedSmtpServer::Serve() {
  // A client that has connected by the time Finish() is called sits in the
  // backlog, so the listener is looked at once more after the stop.
  pollfd p[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
  const int n = ::poll(p, 2, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
  if (n <= 0) return;
  if ((p[0].revents & POLLIN) == 0) {
    pollfd again{listener_, POLLIN, 0};
    if (::poll(&again, 1, 0) != 1) return;
  }
  const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return;
  {
    std::lock_guard lock(mutex_);
    connected_ = true;
  }
  const int on = 1;
  ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  Run(connection);
  ::close(connection);
}

// Reads from the client into the transcript until `end` appears after what
// earlier steps heard (or, for an empty `end`, until the client closes).
bool ScriptedSmtpServer::HearUntil(int connection, const std::string& end) {
  const auto deadline = Clock::now() + kPatience;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // The mail text's "\r\n.\r\n" may start with the line end of DATA.
      const std::size_t back = end.size() > 2 && heard_ >= 2 ? 2 : 0;
      const std::size_t from = heard_ - back;
      const std::size_t at = end.empty() ? std::string::npos : transcript_.find(end, from);
      if (at != std::string::npos) {
        heard_ = at + end.size();
        return true;
      }
    }
    if (!Wait(connection, POLLIN, deadline)) return false;
    char buffer[65536];
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    std::lock_guard lock(mutex_);
    transcript_.append(buffer, static_cast<std::size_t>(n));
  }
}

void ScriptedSmtpServer::Run(int connection) {
  for (const ServerStep& step : script_) {
    bool ok = true;
    switch (step.kind) {
      case ServerStep::kSend:
        ok = ::send(connection, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(step.bytes.size());
        break;
      case ServerStep::kDrip:
        for (char c : step.bytes) ok = ok && ::send(connection, &c, 1, MSG_NOSIGNAL) == 1;
        break;
      case ServerStep::kHear:
        ok = HearUntil(connection, "\n");
        break;
      case ServerStep::kHearData:
        ok = HearUntil(connection, "\r\n.\r\n");
        break;
      case ServerStep::kHangUp:
        return;
      case ServerStep::kSilence:
        HearUntil(connection, {});
        return;
      case ServerStep::kStall:
        Wait(stopPipe_[0], POLLIN, Clock::now() + kPatience);
        return;
    }
    if (!ok) return;
  }
  HearUntil(connection, {});  // whatever the client still sends, up to its close
}

}  // namespace zel::test
