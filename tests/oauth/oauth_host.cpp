// SPDX-License-Identifier: MIT
// A host that sends a number of mails through the five exports of the
// library at PATH, in one process, then MAIL_Done: what a token's life
// within one process costs. The settings come from ZELMAIL_CONFIG, the
// outcomes go to the delivery log, which the driver reads.
//
//   oauth_host PATH HOST PORT COUNT
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/library_exports.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: oauth_host PATH HOST PORT COUNT\n";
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
  library.Done();
  return 0;
}
