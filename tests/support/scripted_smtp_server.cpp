// SPDX-License-Identifier: MIT

#include "support/scripted_smtp_server.h"

#include <gtest/gtest.h>

namespace zel::test {

using Clock = std::chrono::steady_clock;

ServerStep Say(const std::string& line) { return {ServerStep::kSend, line + "\r\n"}; }
ServerStep Raw(const std::string& bytes) { return {ServerStep::kSend, bytes}; }
ServerStep Drip(const std::string& bytes) { return {ServerStep::kDrip, bytes}; }
ServerStep Hear() { return {ServerStep::kHear, {}}; }
ServerStep HearData() { return {ServerStep::kHearData, {}}; }
ServerStep HearChunk() { return {ServerStep::kHearChunk, {}}; }
ServerStep HangUp() { return {ServerStep::kHangUp, {}}; }
ServerStep Silence() { return {ServerStep::kSilence, {}}; }
ServerStep Stall() { return {ServerStep::kStall, {}}; }
ServerStep Trickle(const std::string& bytes) { return {ServerStep::kTrickle, bytes}; }

// Each Hear() takes one line whatever it says, so the replies depend on the order of commands
// alone; `recipients` must equal the number of RCPT lines the client sends.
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

// Replaces what the server says after the `index`-th hearing step, up to the next one. In
// AcceptingScript(1), index 0 replaces the greeting and index 2 the "250 2.1.0 Ok"; an index past
// the last hearing step appends the answer.
ServerScript AnswerAt(ServerScript script, int index, const ServerScript& answer, bool endsSession) {
  auto isHear = [](const ServerStep& s) { return s.kind == ServerStep::kHear || s.kind == ServerStep::kHearData ||
                                           s.kind == ServerStep::kHearChunk; };
  auto begin = script.begin();
  for (int seen = 0; seen < index && begin != script.end(); ++begin)
    if (isHear(*begin)) ++seen;
  auto end = begin;
  while (end != script.end() && !isHear(*end)) ++end;
  if (endsSession) end = script.end();
  // erase() invalidates the old iterators, so the insert needs the position it returns.
  begin = script.erase(begin, end);
  script.insert(begin, answer.begin(), answer.end());
  return script;
}

ScriptedSmtpServer::ScriptedSmtpServer(ServerScript script) : script_(std::move(script)) {
  // A small receive buffer, so that a stalled server soon stops taking data.
  listener_ = loopback::Bind(&port_, 64 * 1024);
  if (listener_ == loopback::kNoSocket || !loopback::Listen(listener_, 4) || !loopback::Pair(stop_)) {
    ADD_FAILURE() << "scripted server: cannot listen on 127.0.0.1";
    port_ = 0;
    return;
  }
  // Started last, because Serve() uses the listener and the stop pair at once.
  thread_ = std::thread([this] { Serve(); });
}

ScriptedSmtpServer::~ScriptedSmtpServer() {
  // The thread must have ended before the sockets it waits on are closed.
  Finish();
  for (loopback::Socket s : {listener_, stop_[0], stop_[1]}) loopback::Close(s);
}

std::string ScriptedSmtpServer::Finish() {
  // False after the first call or a failed start, so the destructor may call this again.
  if (thread_.joinable()) {
    const char stop = 's';
    // No step reads this byte, so stop_[0] stays readable and every later wait on it returns at
    // once.
    if (loopback::Send(stop_[1], &stop, 1) != 1) ADD_FAILURE() << "scripted server: cannot stop";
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

void ScriptedSmtpServer::Serve() {
  // A client that has connected by the time Finish() is called sits in the
  // backlog, so the listener is looked at once more after the stop.
  const int ready = loopback::WaitReadable({listener_, stop_[0]}, Clock::now() + kPatience);
  if (ready < 0) return;
  if (ready != 0 && loopback::WaitReadable({listener_}, Clock::now()) != 0) return;
  const loopback::Socket connection = loopback::Accept(listener_);
  if (connection == loopback::kNoSocket) return;
  {
    std::lock_guard lock(mutex_);
    connected_ = true;
  }
  Run(connection);
  loopback::Close(connection);
}

// Reads from the client into the transcript until `end` appears after what
// earlier steps heard (or, for an empty `end`, until the client closes).
bool ScriptedSmtpServer::HearUntil(loopback::Socket connection, const std::string& end) {
  // One deadline for the whole step: a client that sends slowly does not extend it.
  const auto deadline = Clock::now() + kPatience;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // The mail text's "\r\n.\r\n" may start with the line end of DATA.
      const std::size_t back = end.size() > 2 && heard_ >= 2 ? 2 : 0;
      // After "DATA\r\n" heard_ is 6; for an empty mail text ".\r\n" the search starts at 4 and
      // matches there. A search for "\n" must not step back, or it would find the previous line's
      // end again.
      const std::size_t from = heard_ - back;
      const std::size_t at = end.empty() ? std::string::npos : transcript_.find(end, from);
      if (at != std::string::npos) {
        heard_ = at + end.size();
        return true;
      }
    }
    // Called without the lock, which ReadMore takes itself once its wait is over.
    if (!ReadMore(connection, deadline)) return false;
  }
}

bool ScriptedSmtpServer::ReadMore(loopback::Socket connection, Clock::time_point deadline) {
  if (loopback::WaitReadable({connection}, deadline) != 0) return false;
  char buffer[65536];
  const long n = loopback::Receive(connection, buffer, sizeof buffer);
  if (n <= 0) return false;
  std::lock_guard lock(mutex_);
  transcript_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// The next line, which must be "BDAT <n> ...", and the n bytes of the
// chunk after it.
bool ScriptedSmtpServer::HearChunk(loopback::Socket connection) {
  std::size_t start = 0;
  {
    std::lock_guard lock(mutex_);
    // Kept because HearUntil moves heard_ past the line; the command is then the bytes from start
    // to heard_.
    start = heard_;
  }
  if (!HearUntil(connection, "\n")) return false;
  std::size_t size = 0;
  {
    std::lock_guard lock(mutex_);
    const std::string line = transcript_.substr(start, heard_ - start);
    if (line.rfind("BDAT ", 0) != 0) {
      ADD_FAILURE() << "expected BDAT, heard " << line;
      return false;
    }
    // stoul stops at the first character that is no digit: "BDAT 86 LAST" gives 86.
    size = std::stoul(line.substr(5));
  }
  const auto deadline = Clock::now() + kPatience;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Part of the chunk may have come along with the command line, so what is already there is
      // counted before reading more. A size of 0 is met at once.
      if (transcript_.size() - heard_ >= size) {
        heard_ += size;
        return true;
      }
    }
    if (!ReadMore(connection, deadline)) return false;
  }
}

void ScriptedSmtpServer::Run(loopback::Socket connection) {
  for (const ServerStep& step : script_) {
    bool ok = true;
    switch (step.kind) {
      case ServerStep::kSend:
        // A short send counts as a failure and ends the session.
        ok = loopback::Send(connection, step.bytes.data(), step.bytes.size()) ==
             static_cast<long>(step.bytes.size());
        break;
      case ServerStep::kDrip:
        for (char c : step.bytes) ok = ok && loopback::Send(connection, &c, 1) == 1;
        break;
      case ServerStep::kHear:
        ok = HearUntil(connection, "\n");
        break;
      case ServerStep::kHearData:
        ok = HearUntil(connection, "\r\n.\r\n");
        break;
      case ServerStep::kHearChunk:
        ok = HearChunk(connection);
        break;
      case ServerStep::kHangUp:
        return;
      case ServerStep::kSilence:
        HearUntil(connection, {});
        return;
      case ServerStep::kTrickle:
        for (char c : step.bytes) {
          ok = ok && loopback::Send(connection, &c, 1) == 1;
          // Finish() cuts the pause short.
          if (ok && loopback::WaitReadable({stop_[0]}, Clock::now() + std::chrono::seconds(1)) == 0)
            return;
        }
        break;
      case ServerStep::kStall:
        // Nothing is received here, so the client's sends block once the buffers are full.
        loopback::WaitReadable({stop_[0]}, Clock::now() + kPatience);
        return;
    }
    if (!ok) return;
  }
  // Closing with unread input can reset the connection and cost the client the last reply.
  HearUntil(connection, {});  // whatever the client still sends, up to its close
}

}  // namespace zel::test
