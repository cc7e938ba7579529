# SPDX-License-Identifier: MIT

"""What the TLS tests share: certificates made with openssl for each run,
paths as a client under Wine sees them, and the drivers' helpers of
tests/support (aiosmtpd with its TLS and AUTH options among them)."""
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
# The TLS drivers take these from here.
from aiosmtpd_server import Aiosmtpd  # noqa: E402,F401
from checks import Run  # noqa: E402,F401
from ports import free_port  # noqa: E402,F401
from waiting import finish, read_line, wait_until  # noqa: E402,F401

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
        subprocess.run([OPENSSL, *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       timeout=60)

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
                             check=True, capture_output=True, text=True, timeout=60).stdout
        return out.strip().split("=", 1)[1]


def host_path(unix_path, wine):
    """The path as the client program takes it: Wine sees the Linux root as drive Z:."""
    return "Z:" + unix_path.replace("/", "\\") if wine else unix_path
