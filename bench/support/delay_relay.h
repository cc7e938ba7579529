// SPDX-License-Identifier: MIT
// A TCP relay on 127.0.0.1 that holds every chunk it reads for a one-way
// delay before it writes the chunk on, in each direction: a link with that
// delay each way, twice it a round trip, made on loopback without a
// network namespace. The benchmark's thread makes and destroys it; its
// own threads (one accepting, one for each connection) do the rest.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace zel::bench {

class DelayRelay {
 public:
  // Relays to 127.0.0.1:`upstreamPort`. A new connection waits three
  // one-way delays before the relay connects on, as a real link's SYN,
  // SYN-ACK and ACK take until the server accepts; then the greeting takes
  // the fourth. Exits the benchmark when it cannot listen.
  DelayRelay(unsigned upstreamPort, std::chrono::milliseconds oneWay);
  ~DelayRelay();  // closes every connection and joins the threads
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  unsigned Port() const { return port_; }

 private:
  void Accept();
  void Forward(int client);

  const unsigned upstream_;
  const std::chrono::milliseconds delay_;
  int listener_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::thread> connections_;  // under mutex_
  std::thread acceptor_;
};

}  // namespace zel::bench
