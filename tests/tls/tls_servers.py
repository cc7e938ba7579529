"""What the TLS tests share: certificates made with openssl for each run,
aiosmtpd (tools/dump-smtp-server.py) with its TLS and AUTH options, and
paths as a client under Wine sees them."""
import os
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from waiting import wait_until  # noqa: E402,F401 (the TLS drivers take it from here)

OPENSSL = "/usr/bin/openssl"


def has_address(address):
    try:
        with socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET) as s:
            s.bind((address, 0))
        return True
    except OSError:
        return False


class Certificates:
    """A test CA and the server certificates of the table, made by openssl."""

    def __init__(self, directory):
        self.dir = directory
        self.ca = self._self_signed("ca", "ZELMail test CA", ca=True)
        self.good = self._signed("good", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", 30)
        self.wrong_name = self._signed("wrong-name", "other.zelmail.test", "DNS:other.zelmail.test", 30)
        self.expired = self._signed("expired", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", -1)
        self.self_signed = self._self_signed("self", "localhost", alt="DNS:localhost,IP:127.0.0.1,IP:::1")
        self.other_self_signed = self._self_signed("other-self", "localhost",
                                                   alt="DNS:localhost,IP:127.0.0.1,IP:::1")

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _run(self, *args):
        subprocess.run([OPENSSL, *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def _self_signed(self, name, cn, ca=False, alt=None):
        extensions = ["-addext", "basicConstraints=critical,CA:TRUE"] if ca else []
        if alt:
            extensions += ["-addext", "subjectAltName=" + alt]
        self._run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self._path(name + ".key"),
                  "-out", self._path(name + ".pem"), "-subj", "/CN=" + cn, "-days", "30", *extensions)
        return (self._path(name + ".pem"), self._path(name + ".key"))

    def _signed(self, name, cn, alt, days):
        key, csr, ext = self._path(name + ".key"), self._path(name + ".csr"), self._path(name + ".ext")
        self._run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + cn)
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\n" % alt)
        self._run("x509", "-req", "-in", csr, "-CA", self.ca[0], "-CAkey", self.ca[1], "-days", str(days),
                  "-extfile", ext, "-out", self._path(name + ".pem"))
        return (self._path(name + ".pem"), key)

    def fingerprint(self, pair):
        out = subprocess.run([OPENSSL, "x509", "-in", pair[0], "-noout", "-fingerprint", "-sha256"],
                             check=True, capture_output=True, text=True).stdout
        return out.strip().split("=", 1)[1]


class Aiosmtpd:
    """tools/dump-smtp-server.py with the given options; keeps each mail and
    every MAIL command it took."""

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
        found = []
        for name in sorted(n for n in os.listdir(self.mail_dir) if n.endswith(".eml")):
            base = os.path.join(self.mail_dir, name[:-4])
            with open(base + ".envelope") as f:
                envelope = f.read().splitlines()
            with open(base + ".eml", "rb") as f:
                found.append((envelope, f.read()))
        return found

    def mail_commands(self):
        path = os.path.join(self.mail_dir, "mail-commands")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.log.close()


def host_path(unix_path, wine):
    """The path as the client program takes it: Wine sees the Linux root as drive Z:."""
    return "Z:" + unix_path.replace("/", "\\") if wine else unix_path
