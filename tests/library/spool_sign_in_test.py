#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Credentials go only to the server they were given for. Two hosts share
one spool_dir, each with its own relay and password (aiosmtpd over
STARTTLS, recording every login it is given): B's mail, greylisted, waits
in the spool; A's running host and A's --flush leave it alone and say why;
B's password reaches B's relay alone and A's reaches A's. An
administrator's --flush --server moves B's entry to A's relay, where it
goes once with A's sign-in; a move to plain text from an entry queued over
TLS is refused.

Usage: spool_sign_in_test.py --source-dir DIR --library PATH --host HOST -- ZELMAIL_SEND"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tls"))
from tls_servers import Aiosmtpd, Certificates, Run  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("program", nargs="+")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zelmail-sign-in.")
    run = Run()
    servers = []
    try:
        certs = Certificates(work)
        tls = ["--tls-cert", certs.good[0], "--tls-key", certs.good[1], "--require-starttls", "--record-logins"]
        relay_a = Aiosmtpd(args.source_dir, work, options=tls + ["--auth", "ann:pass-of-a"])
        servers.append(relay_a)
        relay_b = Aiosmtpd(args.source_dir, work, options=tls + ["--auth", "bob:pass-of-b", "--greylist", "rcpt@"])
        servers.append(relay_b)
        spool, log = os.path.join(work, "spool"), os.path.join(work, "delivery.log")
        body = os.path.join(work, "body.txt")
        with open(body, "w") as f:
            f.write("text\n")

        def settings(name, **values):
            path = os.path.join(work, name + ".conf")
            with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
                f.write("".join("%s = %s\n" % kv for kv in dict(log=log, spool_dir=spool, **values).items()))
            return path
        secure = dict(smtp_security="starttls", smtp_ca_file=certs.ca[0], retry_first="1h")
        a = settings("a", smtp_user="ann", smtp_password="pass-of-a", **secure)
        b = settings("b", smtp_user="bob", smtp_password="pass-of-b", **secure)
        plain = settings("plain")

        def command(config, *words):
            return subprocess.run(list(words), env=dict(os.environ, ZELMAIL_CONFIG=config), capture_output=True,
                                  stdin=subprocess.DEVNULL, timeout=300)

        def tool(config, *options):
            return command(config, *args.program, *options)

        def logins(relay):
            path = os.path.join(relay.mail_dir, "logins")
            if not os.path.exists(path):
                return []
            with open(path) as f:
                return sorted(set(l.split(" ", 1)[1].strip() for l in f if l.strip()))

        def entries():
            return sorted(n for n in os.listdir(spool) if n.endswith(".mail"))

        # B's mail is greylisted: it waits in the spool, bound to B's relay.
        first = tool(b, "--library", args.library, "--server", "127.0.0.1", "--port", str(relay_b.port),
                     "--from", "b@example.org", "--to", "rcpt@example.org", "--subject", "from B", "--body", body)
        run.check("B's mail waits", first.returncode == 75 and len(entries()) == 1, (first, entries()))

        # A's host sends its own mail and leaves B's entry where it is.
        host = command(a, args.host, args.library, "127.0.0.1", str(relay_a.port), "1", log, "spool-skipped")
        with open(log) as f:
            text = f.read()
        run.check("A's host skips it", host.returncode == 0 and relay_a.count() == 1 and
                  re.search(r'spool-skipped entry=\S+ to=<rcpt@example\.org> server=127\.0\.0\.1:%d '
                            r'why="queued for another server: 127\.0\.0\.1:%d"' % (relay_b.port, relay_b.port), text),
                  text)

        # A's --flush: another sign-in, so skipped, with a line and a failing exit.
        flush = tool(a, "--flush")
        out = flush.stdout.decode()
        run.check("A's --flush skips it", flush.returncode == 75 and
                  re.fullmatch(r'\S+\.mail skipped: queued for another sign-in\n', out), (flush.returncode, out))
        listing = tool(a, "--spool").stdout.decode()
        run.check("--spool says so", "server=127.0.0.1:%d" % relay_b.port in listing and
                  "skipped: queued for another sign-in" in listing, listing)

        # Never in plain text what was queued over TLS.
        down = tool(plain, "--flush", "--server", "127.0.0.1", "--port", str(relay_a.port))
        run.check("no downgrade", down.returncode == 75 and len(entries()) == 1 and
                  "skipped: queued with smtp_security starttls, the settings have none" in down.stdout.decode(),
                  (down.returncode, down.stdout))

        # The administrator moves it to A's relay: it goes once, with A's sign-in.
        move = tool(a, "--flush", "--server", "127.0.0.1", "--port", str(relay_a.port))
        taken = [c for e, c in relay_a.mails() if b"Subject: from B" in c]
        users = [l for e, c in relay_a.mails() for l in e if l.startswith("AUTH USER:")]
        run.check("--flush --server moves it", move.returncode == 0 and move.stdout == b"" and len(taken) == 1 and
                  users == ["AUTH USER:ann"] * 2 and entries() == [], (move, users, entries()))
        again = tool(a, "--flush", "--server", "127.0.0.1", "--port", str(relay_a.port))
        run.check("once", again.returncode == 0 and relay_a.count() == 2 and relay_b.count() == 0,
                  (again, relay_a.count(), relay_b.count()))

        # Each password reached its own relay alone.
        run.check("A's relay", logins(relay_a) == ["ann pass-of-a"], logins(relay_a))
        run.check("B's relay", logins(relay_b) == ["bob pass-of-b"], logins(relay_b))
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    return run.finish()


if __name__ == "__main__":
    sys.exit(main())
