// SPDX-License-Identifier: MIT
// zelmail-send --spool and --flush: the spool that the settings file names
// (spool_dir), listed, or tried at once from this program, through the
// library's own core as its worker would try it. The program's one thread.
#pragma once

namespace zelmail_send {

// Lists the entries: name, age, attempts, next try, last failure and its
// class. 0 when the spool is empty, 75 while mails wait in it.
int ListSpool();
// Tries every entry now; exits by the worst outcome (0 when every one went).
int FlushSpool();

}  // namespace zelmail_send
