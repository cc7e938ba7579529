#!/usr/bin/env python3
# SPDX-License-Identifier: MIT

"""Secure submission end to end: the client program (secure_send, one SMTP
session with the security settings on its command line) against real
servers on 127.0.0.1 and ::1: aiosmtpd requiring STARTTLS and a login over
TLS, aiosmtpd behind implicit TLS, and a private Postfix smtpd that wants
TLS. Certificates are made here with openssl for each run. Under --wine
the client is the Windows build, so the same cases run through Schannel.

Usage: secure_submission_test.py --source-dir DIR [--wine] -- CLIENT..."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from tls_servers import (Aiosmtpd, Certificates, Run, finish, free_port, has_address, host_path, read_line,
                         wait_until)

USER, PASSWORD = "ann@example.org", "s3cret pass"
BODY = b"Hello over TLS\n.\n.profile\nend"
STORED_BODY = b"Hello over TLS\r\n.\r\n.profile\r\nend\r\n"
DATE = re.compile(rb"Date: [^\r\n]+\r\n")
MESSAGE_ID = re.compile(rb"Message-ID: <[^\r\n<>@]+@[^\r\n<>@]+>\r\n")
# What a mail's Content-Type says by default: UTF-8 on Linux, the ANSI code
# page under Wine.
CHARSET = {False: b"utf-8", True: b"windows-1252"}


class PostfixSmtpd:
    """The relay tests' private Postfix (tests/relay/postfix-relay), its
    smtpd requiring TLS, relaying to an smtp-sink upstream."""

    def __init__(self, source_dir, work, cert):
        self.script = os.path.join(source_dir, "tests/relay/postfix-relay")
        self.sink_dir = tempfile.mkdtemp(dir=work)
        os.chmod(self.sink_dir, 0o777)
        self.sink_port = free_port()
        self.sink = subprocess.Popen(["/usr/sbin/smtp-sink", "-u", "nobody", "-d", self.sink_dir + "/%H%M%S.",
                                      "127.0.0.1:%d" % self.sink_port, "10"])
        self.dir = None
        try:
            started = subprocess.run([self.script, "start", str(self.sink_port), cert[0], cert[1]],
                                     capture_output=True, text=True, timeout=120)
        except subprocess.TimeoutExpired:
            # An instance it left running is swept by the next start, once this process is gone.
            self.stop()
            raise RuntimeError("postfix did not start in 120 s")
        if started.returncode != 0:
            self.stop()
            raise RuntimeError("postfix did not start: " + started.stderr)
        self.dir, port = started.stdout.split()
        self.port = int(port)

    def stored(self):
        """The mails the upstream has written whole (smtp-sink writes at the final ".")."""
        files = sorted(os.listdir(self.sink_dir))
        mails = []
        for name in files:
            with open(os.path.join(self.sink_dir, name), "rb") as f:
                mails.append(f.read())
        return [m for m in mails if m.endswith(b"\n\n")]

    def log(self):
        try:
            with open(os.path.join(self.dir, "maillog"), errors="replace") as f:
                return f.read()
        except (OSError, TypeError):
            return ""

    def stop(self):
        try:
            if self.dir:
                subprocess.run([self.script, "stop", self.dir], check=False, timeout=60)
        finally:
            self.sink.kill()
            self.sink.wait()


class Client:
    def __init__(self, command, wine):
        self.command = command
        self.wine = wine

    def path(self, unix_path):
        return host_path(unix_path, self.wine)

    def send(self, port, host="127.0.0.1", body=BODY, subject="secure", ca=None, between=None, **settings):
        """One session; with `between`, a second one in the same process
        after between() has run (its results prefixed "again-")."""
        args = [*self.command, "--host", host, "--port", str(port), "--subject", subject, "--body", body.hex()]
        if ca:
            args += ["--ca-file", self.path(ca)]
        if between:
            args.append("--again")
        for key, value in settings.items():
            args += ["--" + key.replace("_", "-")] + ([] if value is True else [value])
        process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        lines = []
        if between:
            # The first session's lines, up to its last; then the client waits for its line.
            deadline = time.monotonic() + 120
            while len(lines) < 64:
                line = read_line(process.stdout, deadline - time.monotonic())
                if line is None:
                    process.kill()
                if not line:
                    break
                lines.append(line)
                if line.startswith(b"auth="):
                    break
            between()
        out, _, _ = finish(process, 120, b"\n")
        lines += out.splitlines()
        result = dict(l.decode(errors="replace").strip().split("=", 1) for l in lines if b"=" in l)
        result["exit"] = process.returncode
        return result


def stored_as_sent(content, subject, wine):
    masked = MESSAGE_ID.sub(b"Message-ID: *\r\n", DATE.sub(b"Date: *\r\n", content, count=1), count=1)
    return masked == (
        b"From: host@example.org\r\nTo: <rcpt@example.org>\r\nCc: \r\nMIME-Version: 1.0\r\n"
        b"Content-Type: text/plain; charset=" + CHARSET[wine] + b"\r\nContent-Transfer-Encoding: 8bit\r\n"
        b"Date: *\r\nMessage-ID: *\r\nSubject: " + subject.encode() + b"\r\nX-Mailer: Brisvel\r\n\r\n" +
        STORED_BODY)


def submission_cases(run, client, certs, source_dir, work, wine):
    """STARTTLS and AUTH against aiosmtpd as a submission server sets them up."""
    tls = ["--tls-cert", certs.good[0], "--tls-key", certs.good[1]]
    submission = tls + ["--require-starttls", "--auth", USER + ":" + PASSWORD]
    login = dict(security="starttls", user=USER, password=PASSWORD, ca=certs.ca[0])
    addresses = ["127.0.0.1"] + (["::1"] if has_address("::1") else [])

    for address in addresses:
        for mechanisms, want in (("PLAIN,LOGIN", "PLAIN"), ("LOGIN", "LOGIN")):
            name = "starttls auth %s on %s" % (want, address)
            server = Aiosmtpd(source_dir, work, address, submission + ["--auth-mechanisms", mechanisms])
            try:
                r = client.send(server.port, host=address, subject=name, **login)
                mails = server.mails()
                run.check(name, r.get("connect") == "1" and r.get("send") == "1" and r.get("quit") == "1", r)
                run.check(name, r.get("security", "").startswith("starttls TLSv1."), r)
                run.check(name, r.get("auth") == want, r)
                run.check(name, len(mails) == 1 and stored_as_sent(mails[0][1], name, wine), mails)
                run.check(name, len(mails) == 1 and "AUTH USER:" + USER in mails[0][0] and
                          any(l.startswith("TLS:TLSv1.") for l in mails[0][0]), mails and mails[0][0])
            finally:
                server.stop()

    server = Aiosmtpd(source_dir, work, options=submission)
    try:
        r = client.send(server.port, **dict(login, password="wrong"))
        run.check("wrong password", r.get("connect") == "0" and r.get("error") == "535:SMTP authentication failed",
                  r)
        run.check("wrong password", r.get("reply", "").startswith("535"), r)
        run.check("wrong password", server.mails() == [] and server.mail_commands() == [],
                  server.mail_commands())
    finally:
        server.stop()

    # A server that offers no STARTTLS (but would take the mail in plain
    # text): the mail fails, nothing of it is sent.
    server = Aiosmtpd(source_dir, work)
    try:
        r = client.send(server.port, **login)
        run.check("no STARTTLS offered", r.get("connect") == "0" and
                  r.get("error") == "STARTTLS not offered by the server", r)
        run.check("no STARTTLS offered", server.mail_commands() == [], server.mail_commands())
        # The host's own choice of plain text does not carry a login.
        r = client.send(server.port, security="none", user=USER, password=PASSWORD)
        run.check("credentials without TLS", r.get("connect") == "0" and r.get("error", "").startswith(
            "AUTH refused"), r)
        run.check("credentials without TLS", server.mail_commands() == [], server.mail_commands())
        r = client.send(server.port, ehlo=True, subject="ehlo plain")
        mails = server.mails()
        run.check("EHLO without TLS", r.get("send") == "1" and r.get("security") == "plain", r)
        run.check("EHLO without TLS", len(mails) == 1 and stored_as_sent(mails[0][1], "ehlo plain", wine), mails)
    finally:
        server.stop()

    server = Aiosmtpd(source_dir, work, options=["--tls-cert", certs.good[0], "--tls-key", certs.good[1],
                                                 "--implicit-tls", "--auth", USER + ":" + PASSWORD])
    try:
        r = client.send(server.port, subject="implicit", **dict(login, security="tls"))
        mails = server.mails()
        run.check("implicit TLS", r.get("send") == "1" and r.get("security", "").startswith("tls TLSv1."), r)
        run.check("implicit TLS", len(mails) == 1 and stored_as_sent(mails[0][1], "implicit", wine) and
                  "AUTH USER:" + USER in mails[0][0], mails)
    finally:
        server.stop()

    # ESMTP on the secure path: 8BITMIME declared for 8-bit mail only, and
    # a SIZE the mail exceeds stops it before MAIL.
    server = Aiosmtpd(source_dir, work, options=tls + ["--size-limit", "2000"])
    try:
        client.send(server.port, security="starttls", ca=certs.ca[0], subject="seven bit")
        client.send(server.port, security="starttls", ca=certs.ca[0], subject="eight bit", body=b"Gr\xfc\xdfe\n")
        r = client.send(server.port, security="starttls", ca=certs.ca[0], subject="big", body=b"x" * 3000)
        run.check("SIZE", r.get("send") == "0" and r.get("error") ==
                  "Mail exceeds the server's SIZE limit of 2000 bytes", r)
        commands = server.mail_commands()
        run.check("8BITMIME", commands == ["MAIL FROM:host@example.org ", "MAIL FROM:host@example.org BODY=8BITMIME"],
                  commands)
    finally:
        server.stop()


def certificate_cases(run, client, certs, source_dir, work):
    """What one session's check of the certificate leaves for the next; the
    verdicts on certificates themselves are certificate_table_test's, and
    a pin as the session takes it from its settings."""
    self_signed = certs.other_self_signed
    server = Aiosmtpd(source_dir, work, options=["--tls-cert", self_signed[0], "--tls-key", self_signed[1],
                                                 "--require-starttls"])
    try:
        r = client.send(server.port, security="starttls", subject="pinned", fingerprint=certs.fingerprint(self_signed))
        mails = server.mails()
        run.check("pinned", r.get("send") == "1" and len(mails) == 1 and stored_as_sent(mails[0][1], "pinned", client.wine),
                  (r, mails))
        r = client.send(server.port, security="starttls", subject="pinned", fingerprint=certs.fingerprint(certs.good))
        run.check("pinned, another certificate", r.get("connect") == "0" and
                  r.get("error") == "TLS handshake failed: certificate fingerprint mismatch", r)
        run.check("pinned, another certificate", server.mail_commands() == ["MAIL FROM:host@example.org "],
                  server.mail_commands())
    finally:
        server.stop()

    # The TLS library's state kept between sessions in one process must not
    # outlive a change of the CA file: the next session trusts what the
    # file says then.
    ca_now = os.path.join(certs.dir, "ca-now.pem")
    shutil.copy(certs.ca[0], ca_now)
    server = Aiosmtpd(source_dir, work, options=["--tls-cert", certs.good[0], "--tls-key", certs.good[1]])
    try:
        r = client.send(server.port, security="starttls", ca=ca_now, subject="ca file replaced",
                        between=lambda: shutil.copy(certs.other_self_signed[0], ca_now))
        run.check("CA file replaced", r.get("send") == "1" and
                  r.get("again-error") == "TLS handshake failed: certificate not trusted", r)
    finally:
        server.stop()


def postfix_case(run, client, certs, source_dir, work):
    if os.geteuid() != 0 or not os.access("/usr/sbin/postfix", os.X_OK):
        print("SKIPPED postfix smtpd: needs root and Postfix", flush=True)
        return
    server = PostfixSmtpd(source_dir, work, certs.good)
    try:
        r = client.send(server.port, security="starttls", ca=certs.ca[0], subject="via postfix")
        run.check("postfix smtpd", r.get("send") == "1" and r.get("security", "").startswith("starttls TLSv1."), r)
        arrived = wait_until(lambda: len(server.stored()) == 1, 60)
        run.check("postfix smtpd", arrived, server.log()[-2000:])
        if arrived:
            mail = server.stored()[0]
            run.check("postfix smtpd", b"Subject: via postfix\n" in mail and
                      mail.endswith(STORED_BODY.replace(b"\r\n", b"\n") + b"\n"), mail[-400:])
            run.check("postfix smtpd", re.search(r"TLS connection established from \S+: TLSv1\.", server.log()),
                      server.log()[-2000:])
        # Postfix refuses mail without TLS here: the plain path gets nowhere.
        r = client.send(server.port, subject="plain to postfix")
        run.check("postfix smtpd, plain", r.get("send") == "0", r)
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("client", nargs="+")
    args = parser.parse_args()
    client = Client(args.client, args.wine)
    work = tempfile.mkdtemp(prefix="zelmail-tls.")
    os.chmod(work, 0o755)
    run = Run()
    try:
        certs = Certificates(work)
        submission_cases(run, client, certs, args.source_dir, work, args.wine)
        certificate_cases(run, client, certs, args.source_dir, work)
        postfix_case(run, client, certs, args.source_dir, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return run.finish()


if __name__ == "__main__":
    sys.exit(main())
