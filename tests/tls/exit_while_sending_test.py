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
after the library's own destructors: it must return at once (the host
checks that), and every one of the four mails must be in the log, sent
or kept in the dead-letter folder.

Usage: exit_while_sending_test.py --source-dir DIR --library PATH --runs N -- HOST..."""
import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile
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


def own_log(work, settings, environment, number):
    """An environment whose settings add a log and a dead-letter folder of
    this run's own to `settings`, and the run's folder."""
    folder = os.path.join(work, "run-%d" % number)
    os.makedirs(folder)
    config = os.path.join(folder, "zelmail.conf")
    with open(config, "w") as f:
        f.write(settings + "log = %s\ndead_letter_dir = %s\n" % (os.path.join(folder, "log"),
                                                                  os.path.join(folder, "dead")))
    return dict(environment, ZELMAIL_CONFIG=config), folder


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("host", nargs="+")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zelmail-exit-tls.")
    run = Run()
    # A fixed seed keeps a failing moment reproducible from the printed run.
    chance = random.Random(20)
    next_run = 0
    try:
        certs = Certificates(work)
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
                environment = dict(os.environ, ZELMAIL_CONFIG=config)
                # The host's own OpenSSL cleanup, which it registered, drops
                # OpenSSL's hold on what the worker's thread still has in it:
                # the leak checker sees that as lost. It is the host's, and
                # the process is ending; everything else is checked.
                suppressions = os.path.join(work, "host-openssl.supp")
                with open(suppressions, "w") as f:
                    f.write("leak:libcrypto.so\n")
                tls_host = dict(environment, LSAN_OPTIONS=":".join(
                    filter(None, [os.environ.get("LSAN_OPTIONS", ""), "suppressions=" + suppressions])))
                # The moments span the sending of the host's mails, from the
                # connect to the last QUIT, as long as that takes in this
                # build (a sanitizer's is slower).
                span = sending_time(args.host, args.library, server.port, environment, server.count(), server)
                run.check(name + ": mails arrived", span is not None, "no mail reached the server")
                span = span or 100000
                for scenario in ("exit-while-sending", "exit-while-sending-tls-host", "done-at-exit",
                                 "done-at-exit-tls-host"):
                    moments = [chance.randrange(0, span) for _ in range(args.runs)]
                    base = tls_host if scenario.endswith("tls-host") else environment
                    counted = scenario.startswith("done-at-exit")
                    runs = [own_log(work, settings, base, number) if counted else (base, None)
                            for number in range(next_run, next_run + len(moments))]
                    next_run += len(moments)
                    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
                        results = list(pool.map(lambda pair: run_host(
                            args.host, args.library, scenario, server.port, pair[1][0], pair[0]),
                            zip(moments, runs)))
                    for us, (code, err), (_, folder) in zip(moments, results, runs):
                        reported = any(r in err for r in REPORTS)
                        run.check("%s, %s after %d us" % (name, scenario, us), code == 0 and not reported,
                                  "exit code %s\n%s" % (code, err.decode(errors="replace")[-3000:]))
                        if counted and code == 0:
                            told, unsent, kept = fates(folder)
                            run.check("%s, %s after %d us: every mail told, the unsent kept" % (name, scenario, us),
                                      told == 4 and kept == unsent,
                                      "%d of 4 mails in the log, %d not sent, %d kept" % (told, unsent, kept))
            finally:
                server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return run.finish()


if __name__ == "__main__":
    sys.exit(main())
