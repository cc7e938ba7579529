// SPDX-License-Identifier: MIT
// A scripted SMTP server on 127.0.0.1 for what real servers will not do:
// split, dripping, coalesced or malformed replies, hang-ups and silence at
// any step. It serves one connection on a thread of its own, follows its
// script step by step and records every byte the client sent. The test
// thread builds it and reads the transcript.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_socket.h"

namespace zel::test {

struct ServerStep {
  enum Kind {
    kSend,      // send `bytes` at once
    kDrip,      // send `bytes` one byte per send
    kHear,      // wait for one line from the client
    kHearData,  // wait for the mail text, through its "\r\n.\r\n"
    kHearChunk, // wait for a "BDAT <n> ..." line and the n bytes after it
    kHangUp,    // close the connection; the script ends
    kSilence,   // say nothing until the client gives up and closes
    kStall,     // neither read nor say anything until Finish(): the client's sends back up
    kTrickle,   // send `bytes` one byte a second, until Finish()
  } kind;
  std::string bytes;
};
using ServerScript = std::vector<ServerStep>;

// Script steps. Say() adds the "\r\n".
ServerStep Say(const std::string& line);
ServerStep Raw(const std::string& bytes);
ServerStep Drip(const std::string& bytes);
ServerStep Hear();
ServerStep HearData();
ServerStep HearChunk();
ServerStep HangUp();
ServerStep Silence();
ServerStep Stall();
ServerStep Trickle(const std::string& bytes);

// The script of a session that accepts everything: greeting, HELO, MAIL,
// `recipients` RCPTs, DATA, the mail text and QUIT, each answered as a
// server that wants the mail would. A fault matrix takes it and replaces
// the answer at one step (see AnswerAt).
ServerScript AcceptingScript(int recipients);
// Replaces what the server says after the `index`-th Hear()/HearData()
// (0 is the greeting, before any) with `answer`, and cuts the script
// after it when `endsSession`.
ServerScript AnswerAt(ServerScript script, int index, const ServerScript& answer, bool endsSession);

class ScriptedSmtpServer {
 public:
  // Listens at once; Port() is valid when the constructor returns.
  explicit ScriptedSmtpServer(ServerScript script);
  ~ScriptedSmtpServer();  // Finish()es
  ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
  ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;

  unsigned Port() const { return port_; }
  // Waits until the script has run out and the client has closed (a
  // client that never connected counts as done once this is called), and
  // returns every byte the client sent. Bounded by kPatience.
  std::string Finish();
  bool Connected();
  // What the client has sent so far, while the script still runs.
  std::string Transcript();

  // How long the server waits for the client at any one step.
  static constexpr std::chrono::seconds kPatience{20};

 private:
  void Serve();
  void Run(loopback::Socket connection);
  bool HearUntil(loopback::Socket connection, const std::string& end);
  bool HearChunk(loopback::Socket connection);
  // Reads what the client sent next into the transcript; false once it
  // closed or `deadline` passed.
  bool ReadMore(loopback::Socket connection, std::chrono::steady_clock::time_point deadline);

  ServerScript script_;
  loopback::Socket listener_ = loopback::kNoSocket;
  loopback::Socket stop_[2] = {loopback::kNoSocket, loopback::kNoSocket};  // [1] wakes [0]
  unsigned port_ = 0;
  std::mutex mutex_;
  std::string transcript_;
  std::size_t heard_ = 0;  // transcript_[0, heard_) matched by Hear steps
  bool connected_ = false;
  std::thread thread_;
};

}  // namespace zel::test
