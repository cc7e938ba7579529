#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""One way from the settings to a session, for every path a mail takes:
with the same OAuth settings (XOAUTH2, a client-credentials token from the
local HTTPS token endpoint), aiosmtpd, which takes nothing but that
endpoint's live tokens, sees XOAUTH2 from the library's worker, the
spool's retry in a running host, zelmail-send --flush, --resend and
--probe. The sent lines of a first try, a retry, a flush and a resend hold
the same fields beside their own; a failed first try says why= as a
failed retry does.

Usage: five_paths_test.py --source-dir DIR --library PATH --host OAUTH_HOST [--wine] -- ZELMAIL_SEND..."""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tls"))
from tls_servers import Aiosmtpd, Certificates, Run, host_path, stop_all  # noqa: E402
from token_endpoint import CLIENT_ID, CLIENT_SECRET, TokenEndpoint  # noqa: E402

USER = "ann@example.org"
# Words a path adds of its own, and those a failure has in place of a reply.
OWN = {"spooled", "spool", "attempt", "attempts", "next", "kept", "resent", "note"}


def fields(line):
    """The keys of a log line's key=value words, after its event."""
    return {m.group(1) for m in re.finditer(r' ([a-z_]+)=', line.split("]: ", 1)[-1])}


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, args, work, base):
        self.args, self.work, self.base, self.wine = args, work, base, args.wine
        self.emulator, self.send = args.program[:-1], args.program[-1]
        self.directory = tempfile.mkdtemp(dir=work)
        self.log = os.path.join(self.directory, "delivery.log")
        self.body = os.path.join(self.directory, "body.txt")
        with open(self.body, "w") as f:
            f.write("Hello with a token\n")

    def path(self, unix_path):
        return host_path(unix_path, self.wine)

    def settings(self, **extra):
        config = os.path.join(tempfile.mkdtemp(dir=self.work), "zelmail.conf")
        with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write("".join("%s = %s\n" % (k, v) for k, v in dict(self.base, log=self.path(self.log), **extra).items()))
        return config

    def run(self, config, command):
        environment = dict(os.environ, ZELMAIL_CONFIG=self.path(config))
        environment.pop("ZELMAIL_LOG", None)
        return subprocess.run([*self.emulator, *command], env=environment, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=300)

    def tool(self, config, *options):
        return self.run(config, [self.send, *options])

    def mail(self, config, port, sender="host@example.org"):
        return self.tool(config, "--library", self.path(self.args.library), "--server", "127.0.0.1", "--port",
                         str(port), "--from", sender, "--to", "rcpt@example.org", "--subject", "paths",
                         "--body", self.path(self.body))

    def host(self, config, port, wait_for):
        return self.run(config, [self.args.host, self.path(self.args.library), "127.0.0.1", str(port), "1",
                                 self.path(self.log), wait_for])

    def lines(self, event):
        with open(self.log, errors="replace") as f:
            return [l for l in f.read().splitlines() if "]: %s " % event in l]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("program", nargs="+")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zelmail-paths.")
    run = Run()
    endpoint = server = None
    try:
        certs = Certificates(work)
        tokens_file = os.path.join(work, "live-tokens")
        open(tokens_file, "w").close()
        endpoint = TokenEndpoint(certs.good, tokens_file)
        # Each new sender and recipient pair is greylisted once: a first
        # try that fails for now.
        server = Aiosmtpd(args.source_dir, work, options=[
            "--tls-cert", certs.good[0], "--tls-key", certs.good[1], "--require-starttls",
            "--oauth-tokens", tokens_file, "--oauth-user", USER, "--greylist", "rcpt@"])
        ca = host_path(certs.ca[0], args.wine)
        base = dict(smtp_security="starttls", smtp_ca_file=ca, smtp_user=USER, smtp_auth="xoauth2",
                    oauth_token_url=endpoint.url, oauth_client_id=CLIENT_ID, oauth_client_secret=CLIENT_SECRET,
                    oauth_ca_file=ca, oauth_scope="https://outlook.office365.com/.default")
        driver = Driver(args, work, base)
        spool = driver.path(os.path.join(driver.directory, "spool"))
        dead = os.path.join(driver.directory, "dead")
        os.mkdir(dead, 0o700)
        xoauth2 = r' security="starttls TLSv1\.[23]" auth=XOAUTH2 token=\S+ seconds='

        # The worker's first try (greylisted: it fails for now, and is
        # spooled) and the spool's retry in the same running host.
        host = driver.host(driver.settings(spool_dir=spool, retry_first="1s"), server.port, " attempt=2 ")
        failed, sent = driver.lines("failed"), driver.lines("sent")
        run.check("the worker", host.returncode == 0 and len(failed) == 1 and
                  re.search(r' spooled=\S+ .*' + xoauth2, failed[0]), failed or host.stderr)
        run.check("the spool's retry", len(sent) == 1 and
                  re.search(r' spool=\S+ attempt=2 reply="250 OK" .*' + xoauth2, sent[0]), sent)
        first_sent_host = driver.host(driver.settings(), server.port, "]: sent ")
        sent = driver.lines("sent")
        run.check("the worker, sent", first_sent_host.returncode == 0 and len(sent) == 2 and
                  re.search(xoauth2, sent[1]) and " spool" not in sent[1], sent)

        # --flush: an entry a greylisted zelmail-send left (its retry an hour
        # away), sent now.
        waiting = driver.settings(spool_dir=spool, retry_first="1h")
        first = driver.mail(waiting, server.port, sender="flush@example.org")
        flush = driver.tool(waiting, "--flush")
        sent = driver.lines("sent")
        run.check("--flush", first.returncode == 75 and flush.returncode == 0 and len(sent) == 3 and
                  re.search(r' spool=\S+ attempt=2 .*' + xoauth2, sent[2]), (first.returncode, flush, sent))

        # --resend: a mail kept in the dead letters while the server was
        # away, sent again (by a sender past the greylist).
        keeping = driver.settings(dead_letter_dir=driver.path(dead))
        kept = driver.mail(keeping, closed_port())
        resend = driver.tool(driver.settings(), "--server", "127.0.0.1", "--port", str(server.port),
                             "--resend", driver.path(dead))
        resent = [l for l in driver.lines("sent") if " resent=" in l]
        run.check("--resend", kept.returncode == 75 and len(resent) == 1 and re.search(xoauth2, resent[0]),
                  (kept.returncode, resend, resent))

        # --probe signs in the same way.
        probe = driver.tool(driver.settings(), "--server", "127.0.0.1", "--port", str(server.port), "--probe")
        run.check("--probe", probe.returncode == 0 and "AUTH: XOAUTH2 accepted" in probe.stdout.decode(),
                  probe.stdout.decode() + probe.stderr.decode())

        # What the server saw: XOAUTH2 on every mail it took.
        mechanisms = [l for envelope, _ in server.mails() for l in envelope if l.startswith("AUTH MECHANISM:")]
        run.check("the server", mechanisms == ["AUTH MECHANISM:XOAUTH2"] * 4, mechanisms)

        # One set of words: a first try, a retry, a flush and a resend that
        # went carry the same fields beside their own.
        sent = driver.lines("sent")
        shapes = [fields(l) - OWN for l in sent]
        run.check("the same fields", len(sent) == 4 and all(s == shapes[0] for s in shapes), shapes)
        failed = driver.lines("failed")
        run.check("failures say why", len(failed) == 3 and all(" why=" in l for l in failed), failed)
    finally:
        stop_all([server, endpoint], work)
    return run.finish()


if __name__ == "__main__":
    sys.exit(main())
