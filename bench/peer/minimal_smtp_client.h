/* SPDX-License-Identifier: MIT */
/* The benchmarks' peer: the least an SMTP client can do for one mail, in
 * plain C over blocking sockets (BSD sockets or Winsock). One connection,
 * the library's dialogue (greeting, HELO, MAIL, RCPT, DATA, the text,
 * QUIT), TCP_NODELAY as the library sets it, each reply read until its
 * line ends and its code checked. No time limits, no escaping: the text
 * is handed over ready for the wire. Any thread; no state between calls. */
#ifndef ZELMAIL_BENCH_MINIMAL_SMTP_CLIENT_H
#define ZELMAIL_BENCH_MINIMAL_SMTP_CLIENT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the system's sockets where they need it (Winsock); 1 when ready. */
int MinimalSmtpStartup(void);

/* Sends one mail to the IPv4 address `ip`:`port`: `text` is everything
 * after DATA up to and including the terminating ".\r\n". 1 when the
 * server accepted the mail and said goodbye, 0 otherwise. */
int MinimalSmtpSend(const char* ip, unsigned port, const char* from, const char* to,
                    const char* text, size_t textLength);

#ifdef __cplusplus
}
#endif

#endif
