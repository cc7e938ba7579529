#!/usr/bin/env python3
# SPDX-License-Identifier: MIT

"""The header of a plain notification, as a host sends it (zelmail-send
loading the library by path, under Wine the Windows build) through aiosmtpd
on 127.0.0.1, scored by SpamAssassin with its local tests only
(`spamassassin -L -t`): no rule gives it a point. A two-digit year and a
missing Message-ID once made 2.3 of the 5 points at which it calls mail
spam.

Usage: spam_score_test.py --source-dir DIR --library PATH [--wine] -- HOST..."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from aiosmtpd_server import Aiosmtpd  # noqa: E402
from checks import Run  # noqa: E402
from host_paths import host_path  # noqa: E402
from waiting import wait_until  # noqa: E402

SPAMASSASSIN = "/usr/bin/spamassassin"
SKIPPED = 77
# " 1.7 INVALID_DATE           Invalid Date: header (not RFC 2822)"
RULE = re.compile(r"^\s*(-?\d+(?:\.\d+)?)\s+([A-Z0-9_]+)\s+(.*)$")


def scored_rules(mail, work):
    """The rules SpamAssassin's report lists for `mail`: (points, name)."""
    home = tempfile.mkdtemp(dir=work)  # its user state, away from root's
    report = subprocess.run([SPAMASSASSIN, "-L", "-t", "--cf", "use_bayes 0"],
                            input=mail, capture_output=True, timeout=300, env=dict(os.environ, HOME=home))
    text = report.stdout.decode(errors="replace")
    table = text[text.find("---- ----"):].splitlines()[1:] if "---- ----" in text else []
    rules = []
    for line in table:
        match = RULE.match(line)
        if match:
            rules.append((float(match.group(1)), match.group(2)))
        elif line and not line.startswith(" "):
            break
    return report.returncode, text, rules


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("host", nargs="+")
    args = parser.parse_args()
    if not os.access(SPAMASSASSIN, os.X_OK):
        print("SpamAssassin is not installed (.ci/install-deps installs it)")
        return SKIPPED
    work = tempfile.mkdtemp(prefix="zelmail-spam.")
    run = Run()
    server = Aiosmtpd(args.source_dir, work)
    try:
        body = os.path.join(work, "body.txt")
        with open(body, "w") as f:
            f.write("Hello Ann,\n\nyour order 1234 left our warehouse today and should reach you on "
                    "Tuesday.\n\nKind regards,\nThe shop\n")
        sent = subprocess.run([*args.host, "--library", host_path(args.library, args.wine), "--server",
                               "127.0.0.1", "--port", str(server.port), "--from", "shop@example.org", "--to",
                               "Ann Lee <ann@example.org>", "--subject", "Your order has shipped", "--body",
                               host_path(body, args.wine)],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        run.check("sent", sent.returncode == 0 and wait_until(lambda: server.count() == 1, 30),
                  (sent.returncode, sent.stderr[-500:]))
        mails = server.mails()
        if mails:
            code, report, rules = scored_rules(mails[0][1], work)
            print(report)
            run.check("SpamAssassin ran", code == 0 and "Content analysis details" in report, code)
            scored = [(points, name) for points, name in rules if points > 0]
            run.check("no points", not scored, scored)
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    return run.finish()


if __name__ == "__main__":
    sys.exit(main())
