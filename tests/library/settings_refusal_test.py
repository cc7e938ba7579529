#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Settings mistakes fail closed: for each mistake a user makes in the
settings file (or in naming it), zelmail-send, loading the real library by
path, sends nothing to a plain server that records every byte, not the
mail and not AUTH, exits 78 and says why on stderr. Under --wine host and
library are the Windows build, and the file is also ZELMail.ini beside a
copy of the DLL, as a Windows user writes it (Notepad's byte-order mark
and UTF-16 among the cases). The manual's example settings file, all
comments, is no mistake: put in place as it is shipped (ZELMail.ini.example
copied beside the DLL as ZELMail.ini, the Debian packages' example named
by ZELMAIL_CONFIG) it leaves the defaults in force and the mail goes.

Usage: settings_refusal_test.py --library PATH [--wine] [--example FILE] -- HOST..."""
import argparse
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import Run  # noqa: E402
from host_paths import host_path  # noqa: E402

PASSWORD = "s3cret pass"
SECURE = "smtp_security = starttls\nsmtp_user = ann@example.org\nsmtp_password = %s\n" % PASSWORD
PIN = ":".join(["5E"] * 32)


class RecordingServer:
    """A plain SMTP server on 127.0.0.1 that offers nothing (no STARTTLS,
    no AUTH), says yes to every command and records every byte it hears."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.heard = b""
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            with connection:
                connection.settimeout(20)
                self._session(connection)

    def _session(self, connection):
        connection.sendall(b"220 recorder ESMTP\r\n")
        pending, in_data = b"", False
        try:
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    return
                with self.lock:
                    self.heard += chunk
                pending += chunk
                while b"\r\n" in pending:
                    line, pending = pending.split(b"\r\n", 1)
                    if in_data:
                        if line == b".":
                            in_data = False
                            connection.sendall(b"250 kept\r\n")
                        continue
                    verb = line[:4].upper()
                    if verb == b"DATA":
                        in_data = True
                        connection.sendall(b"354 go on\r\n")
                    elif verb == b"QUIT":
                        connection.sendall(b"221 bye\r\n")
                        return
                    else:
                        connection.sendall(b"250 ok\r\n")
        except OSError:
            return

    def take(self):
        with self.lock:
            heard, self.heard = self.heard, b""
        return heard

    def stop(self):
        self.stopping.set()
        self.thread.join(10)
        self.listener.close()


def cases(work, wine):
    """name, settings bytes (None: no file at the named path), how the file
    is set up, the words stderr must hold, the exit code."""
    big = b"# " + b"x" * (64 * 1024) + b"\n" + SECURE.encode()
    table = [
        ("a misspelt value", SECURE.replace("starttls", "start_tls").encode(), None,
         "smtp_security needs none, starttls or tls", 78),
        ("a comment after the value", SECURE.replace("starttls", "starttls # for the company").encode(), None,
         "smtp_security needs none, starttls or tls", 78),
        ("a misspelt key", SECURE.replace("smtp_security", "smtp_securty").encode(), None,
         'unknown key \\"smtp_securty\\"', 78),
        ("msmtp's key", b"tls on\nsmtp_user = ann@example.org\n", None, "not a \\\"key = value\\\" line", 78),
        ("a value in quotes", SECURE.replace("starttls", '"starttls"').encode(), None,
         "smtp_security has its value in quotes", 78),
        ("an empty password", SECURE.replace(PASSWORD, "").encode(), None, "smtp_password needs", 78),
        ("a login without its password", SECURE.replace("smtp_password = " + PASSWORD + "\n", "").encode(), None,
         "smtp_user is set without smtp_password", 78),
        ("a CA file without TLS", b"smtp_ca_file = /etc/ssl/company-root.pem\n", None,
         "smtp_ca_file is set but smtp_security is none", 78),
        ("a security key set twice", (SECURE + "smtp_security = none\n").encode(), None,
         "smtp_security is set again", 78),
        ("a pin that is no SHA-256", (SECURE + "smtp_tls_fingerprint = " + PIN[:-3] + "\n").encode(), None,
         "smtp_tls_fingerprint needs a SHA-256 fingerprint", 78),
        ("a relative CA file", (SECURE + "smtp_ca_file = company-root.pem\n").encode(), None,
         "smtp_ca_file needs an absolute path", 78),
        ("UTF-16, as Notepad's Unicode", "\ufeff" .encode("utf-16-le") + SECURE.encode("utf-16-le"), None,
         "not a text file", 78),
        ("larger than 64 KiB", big, None, "larger than 65536 bytes", 78),
        ("named but not there", None, None, "cannot open it", 78),
        ("a folder", b"", "folder", "cannot open it" if wine else "not a regular file", 78),
        # Not a mistake: the byte-order mark is skipped and STARTTLS is asked
        # for, which this server does not offer; nothing of the mail goes.
        ("Notepad's byte-order mark", b"\xef\xbb\xbf" + SECURE.encode(), None, "STARTTLS not offered", 69),
    ]
    if not wine:
        table += [
            ("a password others may read", SECURE.encode(), 0o644, "holds smtp_password but group or others", 78),
            ("writable by others", SECURE.encode(), 0o622, "writable by group or others", 78),
            ("a FIFO", None, "fifo", "not a regular file", 78),
            ("/dev/zero", None, "/dev/zero", "not a regular file", 78),
        ]
        if os.geteuid() == 0:
            table.append(("another user's file", SECURE.encode(), "nobody", "owned by another user", 78))
    return table


def place(path, text, setup):
    """Puts the settings at `path` as the case says; the path to name."""
    if setup == "/dev/zero":
        return setup
    if setup == "folder":
        os.mkdir(path)
        return path
    if setup == "fifo":
        os.mkfifo(path, 0o600)
        return path
    if text is None:
        return path
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
        f.write(text)
    if isinstance(setup, int):
        os.chmod(path, setup)
    elif setup == "nobody":
        nobody = pwd.getpwnam("nobody")
        os.chown(path, nobody.pw_uid, nobody.pw_gid)
    return path


def send(args, library, environment, port, body):
    process = subprocess.run(
        [*args.host, "--library", library, "--server", "127.0.0.1", "--port", str(port),
         "--from", "host@example.org", "--to", "rcpt@example.org", "--subject", "refused",
         "--body", body], env=environment, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return process.returncode, process.stderr.decode(errors="replace")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True)
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("--example")
    parser.add_argument("host", nargs="+")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zelmail-settings.")
    run = Run()
    server = RecordingServer()
    base = {k: v for k, v in os.environ.items() if not k.startswith("ZELMAIL_")}
    try:
        body = os.path.join(work, "body.txt")
        with open(body, "w") as f:
            f.write("the body that must not go\n")
        body = host_path(body, args.wine)
        # Where the library finds the file: named by ZELMAIL_CONFIG, found in
        # the search list, or (Windows) ZELMail.ini beside the DLL.
        ways = ["named", "found"]
        if args.wine:
            ways = ["named", "ini"]
        for way in ways:
            for name, text, setup, words, exit_code in cases(work, args.wine):
                if way != "named" and (text is None and setup is None or setup == "/dev/zero"):
                    continue  # a file that is not there is only a mistake when named
                what = "%s (%s)" % (name, way)
                folder = tempfile.mkdtemp(dir=work)
                library = args.library
                environment = dict(base)
                if way == "ini":
                    library = os.path.join(folder, "ZELMail.dll")
                    shutil.copyfile(args.library, library)
                    place(os.path.join(folder, "ZELMail.ini"), text, setup)
                    library = host_path(library, True)
                else:
                    path = place(os.path.join(folder, "zelmail.conf"), text, setup)
                    if way == "named":
                        environment["ZELMAIL_CONFIG"] = host_path(path, args.wine)
                    else:
                        environment["ZELMAIL_TEST_SETTINGS_PATHS"] = path
                code, stderr = send(args, library, environment, server.port, body)
                heard = server.take()
                run.check(what, code == exit_code, "exit code %s, not %s; stderr:\n%s" % (code, exit_code, stderr))
                run.check(what, words in stderr, "stderr does not say %r:\n%s" % (words, stderr))
                run.check(what, b"MAIL FROM" not in heard.upper() and b"AUTH" not in heard.upper() and
                          b"must not go" not in heard, "the server heard %r" % heard)
                run.check(what, PASSWORD not in stderr, "the password on stderr")
                if exit_code == 78:
                    run.check(what, heard == b"", "a refused file still connected: %r" % heard)
        if args.example and not os.path.exists(args.example):
            print("SKIPPED the example settings file: %s was not made (no groff)" % args.example)
        elif args.example:
            with open(args.example, "rb") as f:
                example = f.read()
            what = "the shipped example settings file"
            run.check(what, example.strip() and all(l.startswith((b";", b"#")) for l in example.splitlines() if l.strip()),
                      "a line that is not a comment")
            folder = tempfile.mkdtemp(dir=work)
            environment = dict(base)
            if args.wine:
                library = os.path.join(folder, "ZELMail.dll")
                shutil.copyfile(args.library, library)
                place(os.path.join(folder, "ZELMail.ini"), example, None)
                library = host_path(library, True)
            else:
                library = args.library
                environment["ZELMAIL_CONFIG"] = place(os.path.join(folder, "zelmail.conf"), example, None)
            code, stderr = send(args, library, environment, server.port, body)
            heard = server.take()
            run.check(what, code == 0, "exit code %s, not 0; stderr:\n%s" % (code, stderr))
            run.check(what, "settings" not in stderr, "stderr speaks of the settings:\n%s" % stderr)
            run.check(what, heard.startswith(b"HELO ") and b"MAIL FROM" in heard.upper(),
                      "not the defaults' plain dialogue: %r" % heard[:200])
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    return run.finish()


if __name__ == "__main__":
    sys.exit(main())
