# SPDX-License-Identifier: MIT

"""The Date value under several time zones, from the library's own
formatting (mail_date_probe, natively or under Wine, which takes TZ as the
system's zone): each is the exact line expected, and Python's mail parser
reads it back as the very moment it was made for.

Usage: mail_date_test.py [EMULATOR...] PROBE"""
import email.utils
import os
import subprocess
import sys

WINTER = 1798102800   # 2026-12-24 09:00:00 UTC
SUMMER = 1784109600   # 2026-07-15 10:00:00 UTC
NEW_YEAR = 1798747200  # 2026-12-31 20:00:00 UTC: the next day, month and year east of +0400

CASES = {
    "UTC": {WINTER: "Thu, 24 Dec 2026 09:00:00 +0000", SUMMER: "Wed, 15 Jul 2026 10:00:00 +0000"},
    "Europe/Berlin": {WINTER: "Thu, 24 Dec 2026 10:00:00 +0100", SUMMER: "Wed, 15 Jul 2026 12:00:00 +0200",
                      NEW_YEAR: "Thu, 31 Dec 2026 21:00:00 +0100"},
    "Asia/Kolkata": {WINTER: "Thu, 24 Dec 2026 14:30:00 +0530", SUMMER: "Wed, 15 Jul 2026 15:30:00 +0530",
                     NEW_YEAR: "Fri, 01 Jan 2027 01:30:00 +0530"},
    "America/St_Johns": {WINTER: "Thu, 24 Dec 2026 05:30:00 -0330", SUMMER: "Wed, 15 Jul 2026 07:30:00 -0230",
                         NEW_YEAR: "Thu, 31 Dec 2026 16:30:00 -0330"},
    "Pacific/Chatham": {WINTER: "Thu, 24 Dec 2026 22:45:00 +1345", SUMMER: "Wed, 15 Jul 2026 22:45:00 +1245",
                        NEW_YEAR: "Fri, 01 Jan 2027 09:45:00 +1345"},
    # A rule rather than a zone name: on Windows the C runtime reads it.
    "CET-1CEST": {WINTER: "Thu, 24 Dec 2026 10:00:00 +0100", SUMMER: "Wed, 15 Jul 2026 12:00:00 +0200"},
}


def main():
    command = sys.argv[1:]
    failures = []
    for zone, expected in CASES.items():
        moments = sorted(expected)
        env = dict(os.environ, TZ=zone)
        run = subprocess.run(command + [str(t) for t in moments], env=env, capture_output=True,
                             timeout=120, check=False)
        lines = run.stdout.decode("latin-1").replace("\r\n", "\n").splitlines()
        if run.returncode != 0 or len(lines) != len(moments):
            failures.append("%s: probe exited %d with %r %r" % (zone, run.returncode, lines, run.stderr[-500:]))
            continue
        for t, line in zip(moments, lines):
            if line != expected[t]:
                failures.append("%s %d: %r, not %r" % (zone, t, line, expected[t]))
                continue
            try:
                read = email.utils.parsedate_to_datetime(line)
            except (TypeError, ValueError) as error:
                failures.append("%s %d: %r does not parse: %s" % (zone, t, line, error))
                continue
            if read.tzinfo is None or read.timestamp() != t:
                failures.append("%s %d: %r reads back as %s" % (zone, t, line, read.isoformat()))
    for failure in failures:
        print(failure)
    print("%d zones, %d failures" % (len(CASES), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
