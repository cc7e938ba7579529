// SPDX-License-Identifier: MIT
// A token command for the Windows runs, where there is no /bin/sh: what
// the Linux table does with shell one-liners.
//
//   token_command print FILE | fail | hang | nothing | flood
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "print" && argc > 2) {
    std::ifstream in(argv[2]);
    std::string token;
    std::getline(in, token);
    std::cout << token << "\n";
    return 0;
  }
  if (mode == "fail") {
    std::cerr << "helper: no session\n";
    return 3;
  }
  if (mode == "hang") {
    std::this_thread::sleep_for(std::chrono::seconds(100));
    return 0;
  }
  if (mode == "flood") {
    const std::string chunk(4096, 'a');
    for (int i = 0; i < 256; ++i) std::fwrite(chunk.data(), 1, chunk.size(), stdout);
    return 0;
  }
  return mode == "nothing" ? 0 : 2;
}
