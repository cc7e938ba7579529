#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A host that ends its process with exit() while the worker is in a TLS
session, without MAIL_Done: the host loads the real library by path,
queues mails for aiosmtpd on 127.0.0.1 over implicit TLS or STARTTLS, and
exits at a moment drawn at random. The process must end by its own exit
code every time, with nothing reported by a sanitizer. Each case runs
with a host that leaves TLS to the library and with one that started
OpenSSL for itself first (whose exit-time cleanup is then registered).
The "done-at-exit" hosts call MAIL_Done from an exit handler that runs
after the library's own destructors: it must cut off at once and return
within its bound and one second (the host checks that), and every one of
the four mails must be in the log, sent or kept in the dead-letter
folder. The last rows sign in with a token from an endpoint that never
answers or from a command that never ends: MAIL_Done, called by the host
while the worker waits for the token, keeps its bound (1 s) and one
second, and nothing of the command may be left once the host has ended.

Usage: exit_while_sending_test.py --source-dir DIR --library PATH --runs N -- HOST..."""
import argparse
import concurrent.futures
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from tls_servers import Aiosmtpd, Certificates, Run, finish, wait_until

# Sanitizers end a process with an exit code of their own; these lines say
# which one spoke.
REPORTS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"WARNING: ThreadSanitizer",
           b"runtime error:")


def run_host(host, library, scenario, port, environment, microseconds):
    process = subprocess.Popen([*host, library, scenario, str(port), str(microseconds)],
                               env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    _, err, ended = finish(process, 120)
    return process.returncode if ended else None, err


def fates(folder):
    """What the run's log and dead-letter folder say of its mails: the
    lines of those not sent, whose kept copy is missing, and the count."""
    try:
        with open(os.path.join(folder, "log"), errors="replace") as f:
            lines = [line for line in f if " sent " in line or " failed " in line or " dropped " in line]
    except FileNotFoundError:
        lines = []
    dead = os.path.join(folder, "dead")
    kept = len(os.listdir(dead)) if os.path.isdir(dead) else 0
    unsent = [line for line in lines if " sent " not in line]
    return len(lines), len(unsent), kept


def sending_time(host, library, port, environment, mails_before, server):
    """How long, in microseconds, a host of this build takes from its start
    until its four mails are at the server: the span the exits fall in."""
    start = time.monotonic()
    process = subprocess.Popen([*host, library, "exit-while-sending", str(port), "30000000"], env=environment,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        arrived = wait_until(lambda: server.count() >= mails_before + 4, 60)
        return int((time.monotonic() - start) * 1e6) if arrived else None
    finally:
        process.kill()
        process.wait()


def live_in_group(group):
    """The processes of process group `group` still alive (not zombies)."""
    live = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group and fields[0] not in ("Z", "X"):
            live += 1
    return live


class SilentEndpoint:
    """A token endpoint on 127.0.0.1 that takes every connection and never
    answers, not even the TLS handshake."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self._take, daemon=True)
        self.thread.start()

    def _take(self):
        try:
            while True:
                self.held.append(self.listener.accept()[0])
        except OSError:
            pass

    def stop(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(10)
        for connection in self.held:
            connection.close()


class Rows:
    """Runs a host per moment, four at a time, and checks each run."""

    def __init__(self, args, run, work):
        self.args, self.run, self.work, self.next_run = args, run, work, 0

    def check(self, name, scenario, port, settings, environment, moments, command_group=False):
        counted = scenario.startswith("done-")
        runs = []
        for number in range(self.next_run, self.next_run + len(moments)):
            folder = os.path.join(self.work, "run-%d" % number)
            os.makedirs(folder)
            text = settings
            if counted:
                # The host checks MAIL_Done against this bound and one second.
                # Where the bound is short the mails are only logged: a busy
                # machine's flush of each kept copy is no part of the bound.
                at_exit = scenario.startswith("done-at-exit")
                text += "log = %s\nshutdown_seconds = %d\n" % (os.path.join(folder, "log"), 5 if at_exit else 1)
                if at_exit:
                    text += "dead_letter_dir = %s\n" % os.path.join(folder, "dead")
            if command_group:
                # The command names its process group (its shell's pid), then never ends.
                text += "oauth_token_command = echo $$ > %s/group; exec sleep 600\n" % folder
            config = os.path.join(folder, "zelmail.conf")
            # Private: a settings file with a client secret in it must be.
            with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
                f.write(text)
            runs.append((dict(environment, ZELMAIL_CONFIG=config), folder))
        self.next_run += len(moments)
        # Hosts that wait out MAIL_Done's bound mostly sleep: more of them at once.
        waiting = scenario.startswith("done-while-sending")
        with concurrent.futures.ThreadPoolExecutor(max_workers=8 if waiting else 4) as pool:
            results = list(pool.map(lambda pair: run_host(
                self.args.host, self.args.library, scenario, port, pair[1][0], pair[0]), zip(moments, runs)))
        for us, (code, err), (_, folder) in zip(moments, results, runs):
            label = "%s, %s after %d us" % (name, scenario, us)
            reported = any(r in err for r in REPORTS)
            self.run.check(label, code == 0 and not reported,
                           "exit code %s\n%s" % (code, err.decode(errors="replace")[-3000:]))
            if counted and code == 0:
                told, unsent, kept = fates(folder)
                if scenario.startswith("done-at-exit"):
                    self.run.check(label + ": every mail told, the unsent kept", told == 4 and kept == unsent,
                                   "%d of 4 mails in the log, %d not sent, %d kept" % (told, unsent, kept))
                else:
                    self.run.check(label + ": every mail told", told == 4, "%d of 4 mails in the log" % told)
            if command_group:
                try:
                    with open(os.path.join(folder, "group")) as f:
                        group = int(f.read().strip() or 0)
                except (OSError, ValueError):
                    group = 0  # the host ended before the command started
                gone = group <= 1 or wait_until(lambda: live_in_group(group) == 0, 10)
                self.run.check(label + ": nothing of the token command left", gone,
                               "process group %d still runs" % group)


def runs_of(scenario, runs):
    """The exits get every run; MAIL_Done at exit, whose moment matters
    less (it cuts off whatever is in hand), half of them; MAIL_Done during
    a token that never comes, which waits out its bound each time, a
    quarter."""
    if scenario.startswith("done-while-sending"):
        return runs // 4
    return runs // 2 if scenario.startswith("done-at-exit") else runs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("host", nargs="+")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zelmail-exit-tls.")
    run = Run()
    rows = Rows(args, run, work)
    # A fixed seed keeps a failing moment reproducible from the printed run.
    chance = random.Random(20)
    try:
        certs = Certificates(work)
        environment = dict(os.environ)
        # The host's own OpenSSL cleanup, which it registered, drops
        # OpenSSL's hold on what the worker's thread still has in it:
        # the leak checker sees that as lost. It is the host's, and
        # the process is ending; everything else is checked.
        suppressions = os.path.join(work, "host-openssl.supp")
        with open(suppressions, "w") as f:
            f.write("leak:libcrypto.so\n")
        tls_host = dict(environment, LSAN_OPTIONS=":".join(
            filter(None, [os.environ.get("LSAN_OPTIONS", ""), "suppressions=" + suppressions])))
        for name, options, security in (
                ("implicit TLS", ["--implicit-tls"], "tls"),
                ("STARTTLS", ["--require-starttls"], "starttls")):
            server = Aiosmtpd(args.source_dir, work, options=["--tls-cert", certs.good[0], "--tls-key",
                                                              certs.good[1], *options])
            try:
                config = os.path.join(work, security + ".conf")
                settings = "smtp_security = %s\nsmtp_ca_file = %s\n" % (security, certs.ca[0])
                with open(config, "w") as f:
                    f.write(settings)
                # The moments span the sending of the host's mails, from the
                # connect to the last QUIT, as long as that takes in this
                # build (a sanitizer's is slower).
                span = sending_time(args.host, args.library, server.port, dict(environment, ZELMAIL_CONFIG=config),
                                    server.count(), server)
                run.check(name + ": mails arrived", span is not None, "no mail reached the server")
                span = span or 100000
                for scenario in ("exit-while-sending", "exit-while-sending-tls-host", "done-at-exit",
                                 "done-at-exit-tls-host"):
                    moments = [chance.randrange(0, span) for _ in range(runs_of(scenario, args.runs))]
                    rows.check(name, scenario, server.port, settings,
                               tls_host if scenario.endswith("tls-host") else environment, moments)
            finally:
                server.stop()

        # A token to sign in with: the server asks for XOAUTH2 and the token
        # comes from an endpoint that never answers, or from a command that
        # never ends, so the exits fall before the worker asks, or while it
        # is in libcurl, or while the command runs.
        tokens = os.path.join(work, "live-tokens")
        open(tokens, "w").close()
        endpoint = SilentEndpoint()
        server = Aiosmtpd(args.source_dir, work, options=[
            "--tls-cert", certs.good[0], "--tls-key", certs.good[1], "--require-starttls",
            "--oauth-tokens", tokens, "--oauth-user", "ann@example.org"])
        try:
            signing_in = ("smtp_security = starttls\nsmtp_ca_file = %s\nsmtp_user = ann@example.org\n"
                          "smtp_auth = xoauth2\n" % certs.ca[0])
            fetching = signing_in + ("oauth_token_url = https://127.0.0.1:%d/token\noauth_client_id = zelmail\n"
                                     "oauth_client_secret = not-a-secret\noauth_ca_file = %s\n"
                                     % (endpoint.port, certs.ca[0]))
            # The token is asked for after STARTTLS and EHLO: a few tens of
            # milliseconds in, more in a sanitizer's build.
            span = 400000
            for scenario in ("exit-while-sending-tls-host", "done-at-exit-tls-host", "done-while-sending-tls-host"):
                moments = [chance.randrange(0, span) for _ in range(runs_of(scenario, args.runs))]
                rows.check("token endpoint", scenario, server.port, fetching, tls_host, moments)
            for scenario in ("exit-while-sending", "done-at-exit", "done-while-sending"):
                moments = [chance.randrange(0, span) for _ in range(runs_of(scenario, args.runs))]
                rows.check("token command", scenario, server.port, signing_in, environment, moments,
                           command_group=True)
        finally:
            server.stop()
            endpoint.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return run.finish()


if __name__ == "__main__":
    sys.exit(main())
