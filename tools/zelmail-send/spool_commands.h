// SPDX-License-Identifier: MIT
// zelmail-send --spool and --flush: the spool that the settings file names
// (spool_dir), listed, or tried at once from this program, through the
// library's own core as its worker would try it. The program's one thread.
#pragma once

#include <string>

namespace zelmail_send {

// Lists the entries: name, recipients, the server each is for, attempts,
// the last failure and its class, the next try, and why the settings in
// force would skip it. 0 when the spool is empty, 75 while mails wait in it.
int ListSpool();
// Tries every entry now: those of the settings' sign-in, each to its own
// server; with `server`, every entry, to `server`:`port`, with the
// settings in force. A line on standard output for each mail that is
// still failing, given up, skipped or put aside; exits by the worst of
// them (0 when every one went).
int FlushSpool(const std::string& server, unsigned port);

}  // namespace zelmail_send
