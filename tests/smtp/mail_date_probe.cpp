// SPDX-License-Identifier: MIT
// Prints the Date value the library writes for each moment on the command
// line (seconds since the epoch), one a line, in the process's time zone:
// mail_date_test.py reads them back as a mail reader does.
#include <cstdio>
#include <cstdlib>

#include "smtp/outgoing_message.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    std::printf("%s\n", zel::FormatMailDate(std::strtoll(argv[i], nullptr, 10)).c_str());
  return 0;
}
