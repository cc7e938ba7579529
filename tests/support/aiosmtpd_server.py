# SPDX-License-Identifier: MIT

"""aiosmtpd as the drivers run it: tools/dump-smtp-server.py, which keeps
each mail as sent with its envelope, and every MAIL command it took."""
import os
import subprocess
import sys
import tempfile

from waiting import wait_until


class Aiosmtpd:
    """The server on `address` with the script's `options` (TLS, AUTH and
    the like), in a directory of its own under `work`, its log there too."""

    def __init__(self, source_dir, work, address="127.0.0.1", options=()):
        self.dir = tempfile.mkdtemp(dir=work)
        self.mail_dir = os.path.join(self.dir, "mail")
        port_file = os.path.join(self.dir, "port")
        self.log = open(os.path.join(self.dir, "log"), "wb")
        self.process = subprocess.Popen(
            [sys.executable, source_dir + "/tools/dump-smtp-server.py", "--dir", self.mail_dir, "--port-file",
             port_file, "--host", address, *options],
            stderr=self.log)
        if not wait_until(lambda: os.path.exists(port_file) or self.process.poll() is not None, 30) \
                or not os.path.exists(port_file):
            self.stop()
            raise RuntimeError("aiosmtpd did not start with %r" % (options,))
        with open(port_file) as f:
            self.port = int(f.read())

    def mails(self):
        """Each mail as its envelope file's lines and its content."""
        if not os.path.isdir(self.mail_dir):
            return []
        found = []
        for name in sorted(n for n in os.listdir(self.mail_dir) if n.endswith(".eml")):
            base = os.path.join(self.mail_dir, name[:-4])
            with open(base + ".envelope") as f:
                envelope = f.read().splitlines()
            with open(base + ".eml", "rb") as f:
                found.append((envelope, f.read()))
        return found

    def deliveries(self):
        """Each mail as its envelope recipients and its content."""
        return [([l[8:].strip() for l in envelope if l.startswith("RCPT TO:")], content)
                for envelope, content in self.mails()]

    def count(self):
        return len(self.mails())

    def mail_commands(self):
        path = os.path.join(self.mail_dir, "mail-commands")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
