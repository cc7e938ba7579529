/* SPDX-License-Identifier: MIT */
/* The public header from C: every export, in and out of order. */
#include <stdio.h>

#include "zelmail.h"

static int failures = 0;

#define CHECK(expr)                                              \
  do {                                                           \
    if (!(expr)) {                                               \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #expr); \
      ++failures;                                                \
    }                                                            \
  } while (0)

int main(void) {
  /* Before MAIL_Init everything is refused and MAIL_Done does nothing. */
  MAIL_Done();
  CHECK(MAIL_InitSMTP("127.0.0.1", 25) == 0);
  CHECK(MAIL_InitMAPI("/nonexistent/libmapi.so", "", "") == 0);
  CHECK(MAIL_SendPlainMailQueued("a@example.org", "b@example.org", "s", "b") == 0);

  CHECK(MAIL_Init(0) == 1);
  CHECK(MAIL_Init(1) == 1);
  CHECK(MAIL_InitSMTP("", 25) == 0);
  CHECK(MAIL_InitSMTP(NULL, 25) == 0);
  CHECK(MAIL_InitMAPI(NULL, NULL, NULL) == 0);
  CHECK(MAIL_InitMAPI("/nonexistent/libmapi.so", "profile", "password") == 0);
  /* Nothing listens on port 1 of loopback: the mails fail quietly. */
  CHECK(MAIL_InitSMTP("127.0.0.1", 1) == 1);
  CHECK(MAIL_SendPlainMailQueued(NULL, NULL, NULL, NULL) == 0);
  CHECK(MAIL_SendPlainMailQueued("", "", "", "") == 0);
  CHECK(MAIL_SendPlainMailQueued("a@example.org", NULL, NULL, NULL) == 0);
  CHECK(MAIL_SendPlainMailQueued("Name <a@example.org>", "b@example.org", "subject", "body\n") == 0);

  MAIL_Done();
  MAIL_Done();
  CHECK(MAIL_Init(0) == 1);
  CHECK(MAIL_InitSMTP("127.0.0.1", 1) == 1);
  CHECK(MAIL_SendPlainMailQueued("a@example.org", "", "", "") == 0);
  MAIL_Done();

  if (failures == 0) printf("1 passed, 0 failed\n");
  return failures == 0 ? 0 : 1;
}
