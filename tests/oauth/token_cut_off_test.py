#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""MAIL_Done keeps its bound while the worker waits for a token, through
the loaded library: oauth_host queues a mail for aiosmtpd over STARTTLS
with XOAUTH2, its token to come from the local HTTPS token endpoint, which
takes the request and never answers (or answers a byte a second), or from
one whose connect never completes. Once the worker is in that wait the
driver has the host call MAIL_Done (shutdown_seconds 2), and the host
checks that it returned within the bound and one second. In one row the
host fetches the token itself; in the other a second host shares its token
cache and waits for the cache's lock, which the first holds while its own
fetch hangs. Either way the mail is logged as cut off at the token step
and kept in the host's spool; the waiting host never asks the endpoint.
Under --wine the hosts and the library are the Windows build (WinHTTP and
the kernel's named mutex).

Usage: token_cut_off_test.py --source-dir DIR --library PATH [--wine] -- [EMULATOR...] OAUTH_HOST"""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tls"))
from tls_servers import Aiosmtpd, Certificates, Run, finish, host_path, wait_until, stop_all  # noqa: E402
from token_endpoint import CLIENT_ID, CLIENT_SECRET, REFRESH_TOKEN, TokenEndpoint  # noqa: E402

USER = "ann@example.org"
BOUND_SECONDS = 2
# What the host allows MAIL_Done: its bound and one second.
DONE_LIMIT_MS = (BOUND_SECONDS + 1) * 1000


class Host:
    """One oauth_host with a settings file, a log and a spool of its own,
    waiting on its input for the word to call MAIL_Done."""

    def __init__(self, args, work, name, port, settings):
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        self.log, self.spool = os.path.join(self.dir, "log"), os.path.join(self.dir, "spool")
        config = os.path.join(self.dir, "zelmail.conf")
        path = lambda p: host_path(p, args.wine)  # noqa: E731
        text = dict(settings, log=path(self.log), spool_dir=path(self.spool), shutdown_seconds=BOUND_SECONDS)
        # Private: it holds a client secret.
        with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write("".join("%s = %s\n" % (k, v) for k, v in text.items()))
        environment = {k: v for k, v in os.environ.items() if not k.startswith("ZELMAIL_")}
        environment["ZELMAIL_CONFIG"] = path(config)
        self.process = subprocess.Popen(
            [*args.host, path(args.library), "127.0.0.1", str(port), "1", "--done-on-input", str(DONE_LIMIT_MS)],
            env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def done(self):
        """Has the host call MAIL_Done; its exit code (None: it hung) and stderr."""
        _, err, ended = finish(self.process, 120, input=b"done\n")
        return (self.process.returncode if ended else None), err.decode(errors="replace")

    def outcomes(self):
        try:
            with open(self.log, errors="replace") as f:
                return [l for l in f.read().splitlines() if re.search(r"\]: (sent|failed|dropped) ", l)]
        except FileNotFoundError:
            return []

    def kept(self):
        return len([n for n in os.listdir(self.spool) if n.endswith(".mail")]) if os.path.isdir(self.spool) else 0


class UnansweredConnect:
    """A listener on 127.0.0.1 whose queue of connections not yet accepted
    is full: the kernel drops every further SYN, so a connect to it stays
    in SYN_SENT, retried, until the client gives up."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        first = socket.create_connection(("127.0.0.1", self.port), timeout=10)  # fills the queue
        second = socket.socket()
        second.setblocking(False)
        second.connect_ex(("127.0.0.1", self.port))  # dropped
        self.held = [first, second]
        self.before = 0
        self.before = self.connecting()

    def connecting(self):
        """Connects to the listener under way, the test's own not counted."""
        count = 0
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                # rem_address is ADDRESS:PORT in hex; state 02 is SYN_SENT.
                if fields[3] == "02" and int(fields[2].split(":")[1], 16) == self.port:
                    count += 1
        return count - self.before

    def stop(self):
        for s in self.held + [self.listener]:
            s.close()


def tls_sessions(server):
    """How many connections to `server` have finished STARTTLS."""
    try:
        with open(os.path.join(server.mail_dir, "connections")) as f:
            return sum(1 for line in f if line.startswith("tls "))
    except FileNotFoundError:
        return 0


def check_cut_off(run, name, host, reply):
    """The host's MAIL_Done kept its bound; its one mail was logged as cut
    off at the token step, with `reply`, and kept in its spool."""
    code, err = host.done()
    run.check(name + ": MAIL_Done within its bound and one second", code == 0,
              "exit code %s (11: MAIL_Done took too long; None: the host hung)\n%s" % (code, err[-2000:]))
    outcomes = host.outcomes()
    run.check(name + ": the mail logged as cut off at the token step", len(outcomes) == 1 and
              re.search(r'\]: failed .* step=token reply="%s" class=transient.* spooled=\S+' % reply, outcomes[0]),
              "\n".join(outcomes) or err[-2000:])
    run.check(name + ": the mail kept in the spool", host.kept() == 1, "%d entries in the spool" % host.kept())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("host", nargs="+")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zelmail-token-cut-off.")
    run = Run()
    endpoint = server = None
    hosts = []
    try:
        certs = Certificates(work)
        tokens_file = os.path.join(work, "live-tokens")
        open(tokens_file, "w").close()
        endpoint = TokenEndpoint(certs.good, tokens_file)
        endpoint.reset("silent")
        server = Aiosmtpd(args.source_dir, work, options=[
            "--tls-cert", certs.good[0], "--tls-key", certs.good[1], "--require-starttls",
            "--oauth-tokens", tokens_file, "--oauth-user", USER])
        ca = host_path(certs.ca[0], args.wine)
        settings = dict(smtp_security="starttls", smtp_ca_file=ca, smtp_user=USER, smtp_auth="xoauth2",
                        oauth_token_url=endpoint.url, oauth_client_id=CLIENT_ID, oauth_client_secret=CLIENT_SECRET,
                        oauth_refresh_token=REFRESH_TOKEN, oauth_ca_file=ca)
        fetch_cut = r"no answer from the token endpoint: cut off by MAIL_Done"

        # The host's own fetch: MAIL_Done once the endpoint holds its request.
        for mode, name in (("silent", "an endpoint that never answers"),
                           ("drip", "an endpoint that answers a byte a second")):
            endpoint.reset(mode)
            host = Host(args, work, mode, server.port, settings)
            hosts.append(host)
            run.check(name + ": the request reached the endpoint", wait_until(lambda: endpoint.count() >= 1, 60),
                      "no token request came")
            check_cut_off(run, name, host, fetch_cut)
        endpoint.reset("silent")

        # A connect that never completes: MAIL_Done once the host's is under way.
        name = "an endpoint whose connect never completes"
        unanswered = UnansweredConnect()
        try:
            host = Host(args, work, "connecting", server.port,
                        dict(settings, oauth_token_url="https://127.0.0.1:%d/token" % unanswered.port))
            hosts.append(host)
            run.check(name + ": the connect is under way", wait_until(lambda: unanswered.connecting() >= 1, 60),
                      "no connect came")
            check_cut_off(run, name, host, fetch_cut)
        finally:
            unanswered.stop()

        # The first host holds the cache's lock while its fetch hangs; the
        # second, past STARTTLS, waits for that lock when MAIL_Done comes.
        name = "another process holds the token cache's lock"
        cache = host_path(os.path.join(work, "cache", "tokens.json"), args.wine)
        os.makedirs(os.path.join(work, "cache"), mode=0o700)
        sessions, asked = tls_sessions(server), endpoint.count()
        holder = Host(args, work, "holder", server.port, dict(settings, oauth_token_cache=cache))
        hosts.append(holder)
        run.check(name + ": the holder's request reached the endpoint",
                  wait_until(lambda: endpoint.count() > asked, 60), "no token request came")
        waiter = Host(args, work, "waiter", server.port, dict(settings, oauth_token_cache=cache))
        hosts.append(waiter)
        run.check(name + ": the waiter is past STARTTLS", wait_until(lambda: tls_sessions(server) >= sessions + 2, 60),
                  "%d TLS sessions" % (tls_sessions(server) - sessions))
        check_cut_off(run, name, waiter,
                      r"oauth_token_cache [^\"]*: cut off by MAIL_Done while another process held its lock")
        run.check(name + ": the waiter never asked the endpoint", endpoint.count() == asked + 1,
                  "%d token requests" % (endpoint.count() - asked))
        check_cut_off(run, name + " (the holder)", holder, fetch_cut)
    finally:
        for host in hosts:
            if host.process.poll() is None:
                host.process.kill()
                host.process.wait()
        stop_all([server, endpoint], work)
    return run.finish()


if __name__ == "__main__":
    sys.exit(main())
