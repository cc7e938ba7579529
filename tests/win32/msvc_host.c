/* SPDX-License-Identifier: MIT */
/* A host as an MSVC user builds it: C, linked against the zip's
 * ZELMail.lib by clang in MSVC mode with lld-link. There is no Windows SDK
 * or C runtime on the build machine, so it declares the few kernel32
 * calls it makes itself and starts at its own entry point.
 *
 * It sends one mail to 127.0.0.1 on the port in ZEL_SMTP_PORT, says
 * "queued", waits for one line on standard input (the driver has seen the
 * mail arrive), calls MAIL_Done and says "done". Exit code 0, or the
 * number of the step that failed. */
#include "zelmail.h"

typedef void *HANDLE;
#define STD_INPUT_HANDLE ((unsigned long)-10)
#define STD_OUTPUT_HANDLE ((unsigned long)-11)
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall ReadFile(HANDLE file, void *buffer, unsigned long size,
                                             unsigned long *done, void *overlapped);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void *buffer, unsigned long size,
                                              unsigned long *done, void *overlapped);
__declspec(dllimport) unsigned long __stdcall GetEnvironmentVariableA(const char *name, char *value,
                                                                      unsigned long size);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

static void Say(const char *line, unsigned long length) {
  unsigned long written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, length, &written, 0);
}

static void WaitForLine(void) {
  char c = 0;
  unsigned long got = 1;
  while (c != '\n' && got == 1 && ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, 0)) {
  }
}

static unsigned int Port(void) {
  char text[8];
  unsigned long length = GetEnvironmentVariableA("ZEL_SMTP_PORT", text, sizeof text);
  unsigned int port = 0;
  if (length == 0 || length >= sizeof text) return 0;
  for (unsigned long i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    port = port * 10 + (unsigned int)(text[i] - '0');
  }
  return port;
}

void __cdecl mainCRTStartup(void) {
  unsigned int port = Port();
  if (port == 0) ExitProcess(1);
  if (MAIL_Init(0) != 1) ExitProcess(2);
  if (MAIL_InitSMTP("127.0.0.1", port) != 1) ExitProcess(3);
  if (MAIL_SendPlainMailQueued("Ann <ann@example.org>", "msvc-host@example.org",
                               "from an MSVC-linked host", "Linked against ZELMail.lib.\n") != 0)
    ExitProcess(4);
  Say("queued\n", 7);
  WaitForLine();
  MAIL_Done();
  Say("done\n", 5);
  ExitProcess(0);
}
