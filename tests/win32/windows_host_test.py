#!/usr/bin/env python3
# SPDX-License-Identifier: MIT

"""End to end across the system boundary: the Windows host program under
Wine hands mails to ZELMail.dll, which delivers them to a real SMTP server
on this machine's loopback (Postfix's smtp-sink, then aiosmtpd). Every
stored mail must be, byte for byte, the header and body the library was
meant to write; the Date line is checked for its form. A recipient whose
address would carry ESMTP parameters never reaches the envelope."""
import argparse
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from aiosmtpd_server import Aiosmtpd  # noqa: E402
from ports import free_port  # noqa: E402
from waiting import finish, wait_until  # noqa: E402

SMTP_SINK = "/usr/sbin/smtp-sink"


def long_body():
    lines = [("." if i % 7 == 0 else "") + chr(ord("a") + i % 26) * 90 for i in range(2500)]
    return "\n".join(lines).encode() + b"\n", "\r\n".join(lines).encode() + b"\r\n"


def mails():
    body, stored = long_body()
    # to, subject, body as handed over, envelope recipients, To line, body as stored
    return [
        (b"Ann <ann@example.org>;bob@example.org", b"two recipients", b"Hello\nworld",
         ["ann@example.org", "bob@example.org"], b"Ann <ann@example.org>,<bob@example.org>",
         b"Hello\r\nworld\r\n"),
        (b"carol@example.org", b"periods", b".\n.profile\n..\nend.\r\n", ["carol@example.org"],
         b"<carol@example.org>", b".\r\n.profile\r\n..\r\nend.\r\n"),
        (b"carol@example.org", b"empty body", b"", ["carol@example.org"], b"<carol@example.org>",
         b"\r\n"),
        (b"carol@example.org", b"mixed line ends", b"a\rb\r\nc\n\nd", ["carol@example.org"],
         b"<carol@example.org>", b"a\r\nb\r\nc\r\n\r\nd\r\n"),
        (b"carol@example.org", b"eight bit \xe4\xf6\xfc", b"Gr\xfc\xdfe\n", ["carol@example.org"],
         b"<carol@example.org>", b"Gr\xfc\xdfe\r\n"),
        (b"dave@example.org", b"long", body, ["dave@example.org"], b"<dave@example.org>", stored),
        # An address that would put a parameter on its RCPT is refused and
        # the mail goes to the others; a ";" in a quoted name adds nobody.
        # The header lists every entry, folded between them.
        (b'ann@example.org;b@example.org> NOTIFY=NEVER;"Ann;evil@example.org;" <cy@example.org>',
         b"hostile recipients", b"x\n", ["ann@example.org", "cy@example.org"],
         b'<ann@example.org>,<b@example.org> NOTIFY=NEVER>,\r\n "Ann;evil@example.org;" <cy@example.org>',
         b"x\r\n"),
    ]


SENDER = b"host@example.org"
DATE = re.compile(rb"Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep"
                  rb"|Oct|Nov|Dec) \d\d\d\d \d\d:\d\d:\d\d [^\r\n]+\r\n")
MESSAGE_ID = re.compile(rb"Message-ID: <[^\r\n<>@]+@[^\r\n<>@]+>\r\n")
# The Subject lines that are not the subject as handed over: 8-bit text
# goes as encoded words in the ANSI code page.
SUBJECT_LINES = {b"eight bit \xe4\xf6\xfc": b"=?windows-1252?Q?eight_bit_=E4=F6=FC?="}


def expected(mail):
    to, subject, _, _, to_line, stored = mail
    return (b"From: " + SENDER + b"\r\nTo: " + to_line + b"\r\nCc: \r\nMIME-Version: 1.0\r\n"
            b"Content-Type: text/plain; charset=windows-1252\r\n"
            b"Content-Transfer-Encoding: 8bit\r\nDate: *\r\nMessage-ID: *\r\nSubject: " +
            SUBJECT_LINES.get(subject, subject) + b"\r\nX-Mailer: Brisvel\r\n\r\n" + stored)


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class SmtpSink:
    """smtp-sink keeps each mail in a file: its X- records, a Received:
    field, the mail with "\\n" line ends, and an empty line."""

    def __init__(self, directory, port=0):
        """On a free port, or on `port` when it is not 0."""
        self.dir = directory
        args = [SMTP_SINK]
        if os.geteuid() == 0:  # it drops to nobody once its socket is open
            nobody = pwd.getpwnam("nobody")
            os.chown(directory, nobody.pw_uid, nobody.pw_gid)
            args += ["-u", "nobody"]
        for _ in range(1 if port else 5):  # the free port may be taken meanwhile
            self.port = port or free_port()
            self.process = subprocess.Popen(
                args + ["-d", directory + "/%H%M%S.", "127.0.0.1:%d" % self.port, "10"])
            if wait_until(lambda: self.process.poll() is not None or listening(self.port), 10) \
                    and self.process.poll() is None:
                return
            self.stop()
        raise RuntimeError("smtp-sink did not start")

    def count(self):
        # A dump is made at MAIL FROM and filled at the final ".": the
        # mails are read only once the host has ended.
        return len(os.listdir(self.dir))

    def deliveries(self):
        found = []
        for name in sorted(os.listdir(self.dir)):
            with open(os.path.join(self.dir, name), "rb") as f:
                lines = f.read().split(b"\n")
            rcpts = [l[l.index(b"<") + 1:l.index(b">")].decode() for l in lines
                     if l.startswith(b"X-Rcpt-Args: ")]
            at = 0
            while at < len(lines) and lines[at].startswith(b"X-"):
                at += 1
            if at < len(lines) and lines[at].startswith(b"Received: "):
                at += 1
                while at < len(lines) and lines[at][:1] in (b"\t", b" "):
                    at += 1
            # The content ends in the line end of its last line, then the dump's empty line.
            content = b"\r\n".join(lines[at:-2]) + b"\r\n"
            found.append((rcpts, content))
        return found

    def stop(self):
        self.process.kill()
        self.process.wait()


def run_host(args, port, sent):
    """Runs the Windows host with the mails; answers its first two lines
    and its exit code."""
    host = subprocess.Popen(args.host + [args.dll, "127.0.0.1", str(port)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    fields = [b"%d\n" % len(field) + field
              for to, subject, body, *_ in sent for field in (to, SENDER, subject, body)]
    out, _, ended = finish(host, 120, b"".join(fields) + b"end\n")
    said = [line.strip() for line in out.split(b"\n")] + [b"", b""]
    return said[:2], host.returncode if ended else "none (killed)"


def report(failures):
    for f in failures:
        print(f)
    print("%d failures" % len(failures))
    return 1 if failures else 0


def check(server, sent, failures, what):
    stored = server.deliveries()
    if len(stored) != len(sent):
        failures.append("%s: %d mails stored, %d sent" % (what, len(stored), len(sent)))
        return
    by_subject = {}
    for rcpts, content in stored:
        match = re.search(rb"\r\nSubject: ([^\r\n]*)\r\n", content)
        by_subject[match.group(1) if match else b""] = (rcpts, content)
    for mail in sent:
        subject, envelope = SUBJECT_LINES.get(mail[1], mail[1]), mail[3]
        if subject not in by_subject:
            failures.append("%s: no mail with subject %r" % (what, subject))
            continue
        rcpts, content = by_subject[subject]
        if rcpts != envelope:
            failures.append("%s %r: recipients %r, want %r" % (what, subject, rcpts, envelope))
        if not DATE.search(content):
            failures.append("%s %r: no Date line of the mail form" % (what, subject))
        content = DATE.sub(b"Date: *\r\n", content, count=1)
        if not MESSAGE_ID.search(content):
            failures.append("%s %r: no Message-ID line of the mail form" % (what, subject))
        content = MESSAGE_ID.sub(b"Message-ID: *\r\n", content, count=1)
        if content != expected(mail):
            failures.append("%s %r: stored\n%r\nwant\n%r" % (what, subject, content[:600],
                                                           expected(mail)[:600]))


def main():
    parser = argparse.ArgumentParser(
        usage="windows_host_test.py --dll DLL --source-dir DIR -- RUNNER... HOST")
    for option in ("--dll", "--source-dir"):
        parser.add_argument(option, required=True)
    parser.add_argument("host", nargs="+", help="the command that runs the host program")
    args = parser.parse_args()
    failures = []
    sent = mails()
    for kind in ("smtp-sink", "aiosmtpd"):
        work = tempfile.mkdtemp(prefix="zelmail-win32-")
        server = None
        try:
            server = SmtpSink(work) if kind == "smtp-sink" else Aiosmtpd(args.source_dir, work)
            # The host calls MAIL_Done after the last mail; it returns once all
            # went out (the server may store the last a moment after it answered).
            (line, done), code = run_host(args, server.port, sent)
            if line != b"queued %d" % len(sent):
                failures.append("%s: host said %r" % (kind, line))
            arrived = wait_until(lambda: server.count() >= len(sent), 30)
            if done != b"done" or code != 0:
                failures.append("%s: host ended with %r, exit code %s" % (kind, done, code))
            if not arrived:
                failures.append("%s: only %d of %d mails arrived" % (kind, server.count(), len(sent)))
            check(server, sent, failures, kind)
        finally:
            if server is not None:
                server.stop()
            shutil.rmtree(work, ignore_errors=True)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
