#!/usr/bin/env python3
# SPDX-License-Identifier: MIT

"""Secure submission as a host gets it: the settings file asks for
STARTTLS and a login, the real library (loaded by path by zelmail-send,
through its five exports) delivers to aiosmtpd on 127.0.0.1, and the
delivery log says how each mail went: the security and AUTH mechanism of
a sent mail, the step and reason of a failed one, never the password.
Under --wine host and library are the Windows build (Schannel).

Usage: secure_log_test.py --source-dir DIR --library PATH [--wine] -- HOST..."""
import argparse
import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile

from tls_servers import Aiosmtpd, Certificates, Run, host_path

USER, PASSWORD = "ann@example.org", "s3cret pass"


def field(text):
    """A path as the log writes it: bare when plain, else quoted (a Windows path's backslashes)."""
    if text and re.fullmatch(r"[A-Za-z0-9.\-_+@:/<>,\[\]]+", text):
        return text
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def deliver(host, library, work, wine, settings, port, keep):
    """One mail through the host with `settings` as its settings file (and,
    with `keep`, a dead-letter folder); the log lines of the run, what the
    host said on stderr, the kept mails' text, and its exit code."""
    directory = tempfile.mkdtemp(dir=work)
    config, log, body, kept = (os.path.join(directory, n)
                               for n in ("zelmail.conf", "delivery.log", "body.txt", "kept"))
    if keep:
        os.mkdir(kept, 0o700)
        settings = dict(settings, dead_letter_dir=kept)
    # Made private before the password is in it, as a user would.
    with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write("".join("%s = %s\n" % (k, host_path(v, wine) if k in ("smtp_ca_file", "dead_letter_dir") else v)
                        for k, v in settings.items()))
    with open(body, "w") as f:
        f.write("Hello over TLS\n")
    environment = dict(os.environ, ZELMAIL_CONFIG=host_path(config, wine), ZELMAIL_LOG=host_path(log, wine))
    process = subprocess.run([*host, "--library", host_path(library, wine), "--server", "127.0.0.1", "--port",
                              str(port), "--from", "host@example.org", "--to", "rcpt@example.org",
                              "--subject", "logged", "--body", host_path(body, wine)],
                             env=environment, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    with open(log, errors="replace") as f:
        lines = f.read().splitlines()
    mails = ""
    if keep:
        for name in sorted(os.listdir(kept)):
            with open(os.path.join(kept, name), errors="replace") as f:
                mails += f.read()
    return lines, process.stderr.decode(errors="replace"), mails, host_path(config, wine), process.returncode


def secrets(settings):
    """A login's secrets as they could leak: the password as set, and as
    AUTH PLAIN and AUTH LOGIN send it."""
    user, password = settings.get("smtp_user", ""), settings.get("smtp_password", "")
    return (password, base64.b64encode(("\0%s\0%s" % (user, password)).encode()).decode(),
            base64.b64encode(password.encode()).decode())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("host", nargs="+")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zelmail-tls-log.")
    run = Run()

    try:
        certs = Certificates(work)
        submission = ["--tls-cert", certs.good[0], "--tls-key", certs.good[1], "--require-starttls",
                      "--auth", USER + ":" + PASSWORD]
        login = dict(smtp_security="starttls", smtp_user=USER, smtp_password=PASSWORD, smtp_ca_file=certs.ca[0])
        untrusted = {k: v for k, v in login.items() if k != "smtp_ca_file"}
        wrong = dict(login, smtp_password="not-" + PASSWORD)
        held_back = (r'reply="535 5\.7\.8 \(the rest of the reply repeats what was sent, not shown\)"'
                     r' class=permanent dsn=5\.7\.8')
        table = [
            # name, server options, settings, the outcome line's words (a regular
            # expression), whether the mail reaches the server, zelmail-send's
            # exit code (69: refused for good, until the settings change); the
            # cases whose name says "kept" keep the mail in a dead-letter folder
            ("STARTTLS and AUTH", submission, login,
             r'sent mode=smtp server=127\.0\.0\.1:\d+ from=<host@example\.org> to=<rcpt@example\.org>'
             r' reply="250 [^"]*" address=127\.0\.0\.1:\d+'
             r' security="starttls TLSv1\.[23]" auth=PLAIN seconds=\d+\.\d{3}$', True, 0),
            ("untrusted certificate", submission, untrusted,
             r'failed mode=smtp .* step=TLS reply="TLS handshake failed: certificate not trusted" class=permanent'
             r' address=127\.0\.0\.1:\d+( security="[^"]*")?'
             r' hint="[^"]*smtp_ca_file[^"]*smtp_tls_fingerprint[^"]*" seconds=', False, 69),
            # A server that would take the mail in plain text: the login stops it.
            ("credentials without TLS", [], dict(untrusted, smtp_security="none"),
             r'failed mode=smtp .* step=AUTH reply="AUTH refused: credentials go over TLS only \(smtp_security\)"'
             r' class=permanent address=127\.0\.0\.1:\d+ security="plain" seconds=', False, 69),
            # Refused after the handshake: the log still names the TLS in use.
            ("wrong password", submission, dict(login, smtp_password="not-" + PASSWORD),
             r'failed mode=smtp .* step=AUTH reply="535 [^"]*" class=permanent dsn=5\.7\.8 address=127\.0\.0\.1:\d+ security="starttls TLSv1\.[23]" auth=PLAIN seconds=',
             False, 69),
            # A server that repeats the login in its refusal: its codes are
            # logged, its words not, nor in the kept mail.
            ("AUTH PLAIN echoed, kept", submission + ["--auth-echo"], wrong,
             r'failed mode=smtp .* step=AUTH %s kept=\S+ address=127\.0\.0\.1:\d+ security="starttls TLSv1\.[23]" auth=PLAIN seconds='
             % held_back, False, 69),
            ("AUTH LOGIN echoed, kept", submission + ["--auth-echo", "--auth-mechanisms", "LOGIN"], wrong,
             r'failed mode=smtp .* step=AUTH %s kept=\S+ address=127\.0\.0\.1:\d+ security="starttls TLSv1\.[23]" auth=LOGIN seconds='
             % held_back, False, 69),
        ]
        for name, options, settings, words, reaches, exit_code in table:
            server = Aiosmtpd(args.source_dir, work, options=options)
            try:
                keep = name.endswith(", kept")
                lines, stderr, kept, config, code = deliver(args.host, args.library, work, args.wine, settings,
                                                            server.port, keep)
                run.check(name, code == exit_code, "exit code %s, not %s" % (code, exit_code))
                text = "\n".join(lines)
                outcomes = [l for l in lines if re.search(r"\]: (sent|failed) ", l)]
                run.check(name, any(l.endswith("]: settings file=" + field(config)) for l in lines), text)
                run.check(name, len(outcomes) == 1 and re.search(r"\]: " + words, outcomes[0]), text)
                run.check(name, not any(s in text or s in stderr or s in kept for s in secrets(settings)),
                          "a secret in the log, on stderr or in a kept mail")
                if keep:
                    run.check(name, re.search(r"^X-ZELMail-Failure: step=AUTH %s$" % held_back, kept, re.M), kept)
                if reaches:
                    mails = server.mails()
                    run.check(name, len(mails) == 1 and "AUTH USER:" + USER in mails[0][0] and
                              any(l.startswith("TLS:TLSv1.") for l in mails[0][0]), mails and mails[0][0])
                else:
                    run.check(name, server.mail_commands() == [] and server.mails() == [], server.mail_commands())
            finally:
                server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return run.finish()


if __name__ == "__main__":
    sys.exit(main())
