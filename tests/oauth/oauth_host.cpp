// SPDX-License-Identifier: MIT
// A host that sends a number of mails through the five exports of the
// library at PATH, in one process, then MAIL_Done: what a token's life
// within one process costs. The settings come from ZELMAIL_CONFIG, the
// outcomes go to the delivery log, which the driver reads.
//
//   oauth_host PATH HOST PORT COUNT [LOG TEXT]
//   oauth_host PATH HOST PORT COUNT --done-on-input MILLISECONDS
//
// With LOG and TEXT it calls MAIL_Done only once the log holds TEXT (at
// most 60 s), so that the worker's spool retries have their turn. With
// --done-on-input it calls MAIL_Done once a line comes on its input (or
// the input ends), and exits 11 if MAIL_Done took longer than MILLISECONDS.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "support/library_exports.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::cerr << "usage: oauth_host PATH HOST PORT COUNT [LOG TEXT | --done-on-input MILLISECONDS]\n";
    return 2;
  }
  zel::test::LibraryExports library(argv[1]);
  if (library.Init(0) != 1 || library.InitSMTP(argv[2], static_cast<unsigned>(std::atoi(argv[3]))) != 1) {
    std::cerr << "oauth_host: the library refused to start\n";
    return 1;
  }
  const int count = std::atoi(argv[4]);
  for (int i = 0; i < count; ++i) {
    const std::string subject = "token " + std::to_string(i + 1);
    library.SendPlainMailQueued("rcpt@example.org", "host@example.org", subject.c_str(), "Hello with a token\n");
  }
  const bool onInput = argc == 7 && std::string(argv[5]) == "--done-on-input";
  if (onInput) {
    std::string line;
    std::getline(std::cin, line);
    const auto start = std::chrono::steady_clock::now();
    library.Done();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (took.count() > std::atol(argv[6])) {
      std::cerr << "oauth_host: MAIL_Done took " << took.count() << " ms\n";
      return 11;
    }
    return 0;
  }
  if (argc == 7) {
    const auto logHolds = [&] {
      std::ifstream log(argv[5], std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      return text.find(argv[6]) != std::string::npos;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!logHolds() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  library.Done();
  return 0;
}
