// SPDX-License-Identifier: MIT
// zelmail-send --resend: mails kept in a dead-letter folder, sent again as
// they were kept (their Date, their To line listing everyone, their body)
// to their kept envelope, through the core's path for composed mails. The
// program's one thread.
#pragma once

#include <string>

namespace zelmail_send {

// Each .eml file of `path` (a file, or a folder of the user's own) to
// `server`:`port`. A file goes only once its mail was delivered to every
// recipient, or kept anew in the settings' dead-letter folder; else it is
// rewritten with what is still due and every failure it met. Exits by the
// first file that did not go.
int ResendKept(const std::string& server, unsigned port, const std::string& path);

}  // namespace zelmail_send
