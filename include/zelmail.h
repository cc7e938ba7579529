/*
 * SPDX-License-Identifier: MIT
 *
 * ZELMail: hand plain-text mails to a library that delivers them in the
 * background, over SMTP or through a Simple MAPI mail client library.
 *
 * Conventions of this interface, stated once for all five calls:
 *
 *  - Results are int: 1 for success, 0 for failure. MAIL_SendPlainMailQueued
 *    always answers 0, whether the mail was queued or not: the library never
 *    reports per-mail success or failure to its host.
 *  - Strings are 8-bit text, NUL-terminated, in the system's ANSI code page
 *    (on Linux: UTF-8, as every current locale writes it; the settings
 *    file's charset names another). A null pointer is taken as the empty
 *    string. Every string is copied before the call returns; the host's
 *    buffers are never kept.
 *  - Call order: MAIL_Init first; then MAIL_InitSMTP or MAIL_InitMAPI (either
 *    may be called again later to change the settings or switch the mode);
 *    any number of MAIL_SendPlainMailQueued; MAIL_Done last, before the
 *    library is unloaded. Calls out of order are refused with 0 (or ignored,
 *    for MAIL_Done); none of them crashes.
 *  - Threads: any host thread may make any call at any time. Mails are
 *    delivered one at a time, in the order queued, on one worker thread that
 *    MAIL_Init starts; each mail is tried once and then dropped.
 *  - Blocking: MAIL_SendPlainMailQueued waits (in 200 ms steps) while 10 or
 *    more mails are queued. MAIL_Done waits until the mails queued before it
 *    have gone out and the worker has ended, for at most 30 s (then about a
 *    second more, whatever the server does); on Windows it keeps
 *    dispatching the calling thread's window messages meanwhile. The SMTP
 *    transport bounds each step: 30 s to connect, 60 s for each whole server
 *    reply, 60 s for each send (a command, or a piece of the mail text of at
 *    most 64 KiB). A step that runs out ends that mail's session at once.
 *  - No call lets an exception or a signal escape into the host; sends never
 *    raise SIGPIPE.
 *  - Calling convention: the C default, __cdecl, also on 32-bit Windows
 *    (ZELMAIL_CALL); ZELMail.dll exports the five names undecorated, so a
 *    host that looks them up with GetProcAddress declares its function
 *    pointers __cdecl too.
 *  - Unloading without MAIL_Done: a library whose worker is still running
 *    stays mapped until the process ends, so the worker never runs unmapped
 *    code; the host should call MAIL_Done first. Ending the process
 *    (exit()) without MAIL_Done, also with a mail in hand over TLS, is safe.
 *  - After MAIL_Done has returned (from any number of threads at once) the
 *    worker has ended, and every mail has been delivered, dropped or refused.
 *    (A name lookup that the bound cut off may still finish on a thread of its
 *    own; it keeps the library loaded while it runs, on Linux until the
 *    process ends.) The host may then exit at once; it may unload the library
 *    once none of its own threads is inside one of the five calls: MAIL_Done
 *    answers for the library's threads only, and a host thread it released
 *    from a full queue may still be returning from MAIL_SendPlainMailQueued,
 *    so the host joins its threads (or otherwise knows they have returned)
 *    first. Calls before the unload are answered as always: MAIL_Init 1 and
 *    nothing started, sends refused, MAIL_Done at once. Calling an export
 *    after the host's own unload is not supported: the code of the export
 *    itself may be gone.
 *  - fork: in a child process the worker of the parent is not there, and
 *    no call takes a lock (a parent thread may have held it at the fork).
 *    The child's MAIL_Init starts nothing (1 where the parent had started
 *    the mailer, else 0), MAIL_InitSMTP and MAIL_InitMAPI answer 0,
 *    MAIL_SendPlainMailQueued refuses every mail (answering 0, as always)
 *    and MAIL_Done returns at once; the parent goes on as before. Where the
 *    worker thread could not be started at all, mails are refused the same
 *    way.
 */
#ifndef ZELMAIL_H
#define ZELMAIL_H

#if defined(_WIN32)
#  if defined(ZELMAIL_BUILDING)
#    define ZELMAIL_EXPORT __declspec(dllexport)
#  else
#    define ZELMAIL_EXPORT __declspec(dllimport)
#  endif
#  define ZELMAIL_CALL __cdecl
#else
#  define ZELMAIL_EXPORT __attribute__((visibility("default")))
#  define ZELMAIL_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the mailer once per loaded library. serviceFlag not 0 makes every
 * MAPI initialisation carry the NT-service flag. A later call answers 1 and
 * changes nothing, also after MAIL_Done. */
ZELMAIL_EXPORT int ZELMAIL_CALL MAIL_Init(int serviceFlag);

/* Switches to SMTP delivery through server:port (port 0 means 25). Refused
 * with 0 before MAIL_Init or with an empty server name. */
ZELMAIL_EXPORT int ZELMAIL_CALL MAIL_InitSMTP(const char* server, unsigned int port);

/* Binds the Simple MAPI library at mapiLibraryPath (once per process: later
 * calls keep the first library) and switches to MAPI delivery with the given
 * profile and password. Refused with 0 before MAIL_Init or when the library
 * cannot be bound; mode and settings then stay as they were. */
ZELMAIL_EXPORT int ZELMAIL_CALL MAIL_InitMAPI(const char* mapiLibraryPath,
                                              const char* profile,
                                              const char* password);

/* Queues one mail. to is a ";"-separated list of entries, each a bare
 * address or "Name <address>". Always answers 0.
 *
 * The mail goes out with the header lines From, To, Cc, MIME-Version,
 * Content-Type (text/plain and the charset), Content-Transfer-Encoding,
 * Date (four-digit year, numeric zone), Message-ID, Subject and X-Mailer.
 * A subject or display name holding bytes above 127 is written as RFC 2047
 * encoded words in the charset, so readers show the host's text; a body
 * with a line longer than 998 bytes goes quoted-printable, every other body
 * as it was handed over (line ends made CRLF). */
ZELMAIL_EXPORT int ZELMAIL_CALL MAIL_SendPlainMailQueued(const char* to,
                                                         const char* from,
                                                         const char* subject,
                                                         const char* body);

/* Stops the mailer: from this call on no mail is taken (a caller held by a
 * full queue returns at once, its mail refused), and the worker delivers
 * the mails already queued, in order and in the mode set now, then ends.
 * Waits for that, but not past 30 s from the call (shutdown_seconds in the
 * settings file changes it): then no further mail is started, the one in
 * hand is cut off (its connection closed) and the rest are dropped, and
 * MAIL_Done returns within about a second. A MAPI send in hand is not cut
 * off. Calls from other threads meanwhile wait for the same end; a call
 * after one has returned returns at once. */
ZELMAIL_EXPORT void ZELMAIL_CALL MAIL_Done(void);

#ifdef __cplusplus
}
#endif

#endif /* ZELMAIL_H */
