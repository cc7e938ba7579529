#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Settings refusals that heal, and the ones that must not: a host
(healing_host.cpp) loads the real library by path, calls the five exports
in a process of its own and sends to aiosmtpd on 127.0.0.1.

- HOME is a folder of another user's (a host that dropped its privileges
  and kept HOME=/root) and there is no settings file: 3 of 3 arrive.
- The descriptors run out before MAIL_Init and are freed before the mails
  are queued: the settings are read again and 5 of 5 arrive, the file's log
  saying so.
- A settings file that others may read holds a password: still refused,
  0 arrive, the log says why.

None of these causes exists under Windows (no HOME in the search, handles
do not run out so, no modes judged): the table is this platform's.

Usage: settings_healing_test.py --library PATH --source-dir DIR --host HEALING_HOST"""
import argparse
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from aiosmtpd_server import Aiosmtpd  # noqa: E402
from checks import Run  # noqa: E402
from waiting import wait_until  # noqa: E402

def run_host(args, port, count, how, environment, user=None):
    preexec = None
    if user is not None:
        def preexec():
            os.setgid(user.pw_gid)
            os.setgroups([])
            os.setuid(user.pw_uid)
    return subprocess.run([args.host, args.library, str(port), str(count), how], env=environment,
                          preexec_fn=preexec, cwd="/", stdin=subprocess.DEVNULL, capture_output=True, timeout=120)


def one_case(args, run, work, base, server, name, count, arrive, how, text, mode):
    """One row: the host run as the row says, and what must have come of it."""
    case = tempfile.mkdtemp(dir=work)
    os.chmod(case, 0o755)
    log = os.path.join(case, "zelmail.log")
    environment = dict(base)
    user = None
    if how == "other-home":
        # As root, the host becomes nobody with root's HOME; as
        # anyone else, HOME is root's "/".
        if os.geteuid() == 0:
            user = pwd.getpwnam("nobody")
            environment["HOME"] = "/root"
        else:
            environment["HOME"] = "/"
        environment["ZELMAIL_LOG"] = "stderr"
    else:
        path = os.path.join(case, "zelmail.conf")
        with open(path, "w") as f:
            f.write("log = %s\n%s" % (log, text))
        os.chmod(path, mode)
        environment["ZELMAIL_TEST_SETTINGS_PATHS"] = path
    process = run_host(args, server.port, count, "emfile" if how == "emfile" else "plain",
                       environment, user)
    stderr = process.stderr.decode(errors="replace")
    run.check(name, process.returncode == 0, "the host failed (%d):\n%s" % (process.returncode, stderr))
    wait_until(lambda: server.count() >= arrive, 10)
    run.check(name, server.count() == arrive, "%d of %d arrived, not %d; stderr:\n%s" %
              (server.count(), count, arrive, stderr))
    logged = open(log).read() if os.path.exists(log) else ""
    if how == "other-home":
        run.check(name, "HOME /root belongs to uid 0" in stderr or "HOME / belongs to uid 0" in stderr,
                  "no note of the HOME left out:\n%s" % stderr)
        run.check(name, "refused" not in stderr, "a refusal:\n%s" % stderr)
    elif how == "emfile":
        sent = [l for l in logged.splitlines() if " sent mode=smtp " in " " + l]
        # The log is the file's own: the settings read late are in force.
        run.check(name, len(sent) == count and logged.count("settings file=") == 1,
                  "the file's log:\n%s\nstderr:\n%s" % (logged, stderr))
        run.check(name, "Too many open files" in stderr and "read again" in stderr,
                  "stderr does not say the first read passed:\n%s" % stderr)
    else:
        run.check(name, "holds smtp_password but group or others may read it" in logged and
                  "class=permanent" in logged, "the log:\n%s" % logged)
        run.check(name, "s3cret" not in logged + stderr, "the password shown")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--sanitizer", default="")
    args = parser.parse_args()
    run = Run()
    work = tempfile.mkdtemp(prefix="zelmail-healing.")
    os.chmod(work, 0o755)
    base = {k: v for k, v in os.environ.items() if not k.startswith("ZELMAIL_") and k != "XDG_CONFIG_HOME"}
    try:
        # name, mails, expected to arrive, host's way, settings text (None: none), its mode
        cases = [
            ("HOME of another user, no settings file", 3, 3, "other-home", None, None),
            ("EMFILE before MAIL_Init, then freed", 5, 5, "emfile", "helo_name = healed.example.org\n", 0o600),
            ("a 0644 file with a password", 2, 0, "plain",
             "smtp_security = starttls\nsmtp_user = ann@example.org\nsmtp_password = s3cret pass\n", 0o644),
        ]
        for name, count, arrive, how, text, mode in cases:
            if how == "other-home" and os.path.exists("/etc/zelmail.conf"):
                print("SKIPPED %s: /etc/zelmail.conf exists" % name)
                continue
            # UBSan checks a vptr by writing the memory to a pipe: with no
            # descriptor left it takes every object for a bad one.
            if how == "emfile" and args.sanitizer == "address":
                print("SKIPPED %s: UBSan needs descriptors of its own" % name)
                continue
            server = Aiosmtpd(args.source_dir, work)
            try:
                one_case(args, run, work, base, server, name, count, arrive, how, text, mode)
            finally:
                server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return run.finish()


if __name__ == "__main__":
    sys.exit(main())
