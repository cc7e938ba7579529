/* SPDX-License-Identifier: MIT */

#include "minimal_smtp_client.h"

#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
typedef SOCKET socket_t;
#define CLOSE_SOCKET closesocket
#define NO_SOCKET INVALID_SOCKET
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
typedef int socket_t;
#define CLOSE_SOCKET close
#define NO_SOCKET (-1)
#endif

/* Winsock calls fail until WSAStartup has succeeded, so on Windows this must come before the first
   MinimalSmtpSend; its zero for success is turned into 1 here. */
int MinimalSmtpStartup(void) {
#ifdef _WIN32
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
#else
  return 1;
#endif
}

static int SendAll(socket_t s, const char* data, size_t size) {
  while (size > 0) {
    /* Winsock's send takes an int length, so one call is capped at 1 GiB and the loop sends the
       rest. */
    const int piece = size > 0x40000000u ? 0x40000000 : (int)size;
#ifdef _WIN32
    const int n = send(s, data, piece, 0);
#else
    /* With MSG_NOSIGNAL a connection closed by the server gives an error return instead of a
       SIGPIPE that would end the process. */
    const int n = (int)send(s, data, (size_t)piece, MSG_NOSIGNAL);
#endif
    if (n <= 0) return 0;
    data += n;
    size -= (size_t)n;
  }
  return 1;
}

/* Reads until the reply's last line has ended (a line whose fourth
 * character is not "-"); 1 when its code is `code`. */
static int Reply(socket_t s, int code) {
  char buffer[4096];
  size_t used = 0;
  for (;;) {
    const int n = (int)recv(s, buffer + used, (int)(sizeof buffer - 1 - used), 0);
    if (n <= 0) return 0;
    used += (size_t)n;
    buffer[used] = '\0';
    /* A reply may arrive in pieces, so the last line is judged only once it ends in CRLF. After
       "250-a\r\n" the fourth character is "-" and reading goes on; once "250 b\r\n" follows, last
       walks back to offset 7, finds a space and the loop ends. */
    if (used >= 2 && buffer[used - 2] == '\r' && buffer[used - 1] == '\n') {
      const char* last = buffer + used - 2;
      while (last > buffer && last[-1] != '\n') --last;
      if (last + 3 < buffer + used && last[3] != '-') break;
    }
    /* A full buffer without a final line counts as failure; another recv would have no room left. */
    if (used == sizeof buffer - 1) return 0;
  }
  return (buffer[0] - '0') * 100 + (buffer[1] - '0') * 10 + (buffer[2] - '0') == code;
}

static int Command(socket_t s, const char* line, int code) {
  return SendAll(s, line, strlen(line)) && Reply(s, code);
}

int MinimalSmtpSend(const char* ip, unsigned port, const char* from, const char* to,
                    const char* text, size_t textLength) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  if (inet_pton(AF_INET, ip, &address.sin_addr) != 1) return 0;
  const socket_t s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == NO_SOCKET) return 0;
  const int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char*)&on, sizeof on);
  char name[256] = "localhost";
  gethostname(name, sizeof name);
  char line[600];
  /* From here each step runs only if all before it succeeded, yet the socket is closed either way. */
  int ok = connect(s, (const struct sockaddr*)&address, sizeof address) == 0 && Reply(s, 220);
  snprintf(line, sizeof line, "HELO %s\r\n", name);
  ok = ok && Command(s, line, 250);
  snprintf(line, sizeof line, "MAIL From: <%s>\r\n", from);
  ok = ok && Command(s, line, 250);
  snprintf(line, sizeof line, "RCPT TO: <%s>\r\n", to);
  ok = ok && Command(s, line, 250);
  ok = ok && Command(s, "DATA\r\n", 354);
  ok = ok && SendAll(s, text, textLength) && Reply(s, 250);
  ok = ok && Command(s, "QUIT\r\n", 221);
  CLOSE_SOCKET(s);
  return ok;
}
