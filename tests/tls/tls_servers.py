# SPDX-License-Identifier: MIT

"""What the TLS tests share: certificates made with openssl for each run,
paths as a client under Wine sees them, and the drivers' helpers of
tests/support (aiosmtpd with its TLS and AUTH options among them)."""
import datetime
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
# The TLS drivers take these from here.
from aiosmtpd_server import Aiosmtpd  # noqa: E402,F401
from cleanup import stop_all  # noqa: E402,F401
from checks import Run  # noqa: E402,F401
from host_paths import host_path  # noqa: E402,F401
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
    """The TLS tests' certificates, made by openssl for each run: a test CA
    with a server certificate under it and a self-signed one for the
    servers of the submission tests, and on asking (add_chains) the
    certificate table's material: another root nobody trusts,
    intermediates sound and broken, and leaves under them each with one
    fault. `openssl ca` signs, as only it sets a start date; every server
    file holds the leaf, then its issuer."""

    ALL_NAMES = "DNS:localhost,IP:127.0.0.1,IP:::1"
    CA = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"

    def __init__(self, directory):
        self.dir = os.path.join(directory, "certificates")
        os.makedirs(os.path.join(self.dir, "issued"))
        open(self._path("index.txt"), "w").close()
        self.config = self._path("ca.cnf")
        with open(self.config, "w") as f:
            f.write("[ca]\ndefault_ca = zel\n[zel]\ndatabase = %s\nnew_certs_dir = %s\nrand_serial = yes\n"
                    "default_md = sha256\npolicy = any\nunique_subject = no\n[any]\ncommonName = supplied\n"
                    % (self._path("index.txt"), self._path("issued")))
        self.ca = self._root("ca", "ZELMail test CA")
        self.good = self.leaf("good", self.ca)
        self.other_self_signed = self.self_signed("other-self")

    def add_chains(self):
        self.other_root = self._root("other-root", "ZELMail untrusted root")
        self.inter = self._issue("inter", self.ca, "ZELMail test intermediate", self.CA)
        self.other_inter = self._issue("other-inter", self.other_root, "ZELMail other intermediate", self.CA)
        self.expired_inter = self._issue("expired-inter", self.ca, "ZELMail expired intermediate", self.CA,
                                         days=(-60, -30))
        self.not_ca_inter = self._issue("not-ca-inter", self.ca, "ZELMail leaf as issuer",
                                        "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,keyCertSign\n")
        # keyUsage lets it sign, yet without basicConstraints it is no CA.
        self.no_bc_inter = self._issue("no-bc-inter", self.ca, "ZELMail issuer without basicConstraints",
                                       "keyUsage=critical,keyCertSign\nsubjectKeyIdentifier=hash\n")

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _run(self, *args):
        subprocess.run([OPENSSL, *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       timeout=60)

    @staticmethod
    def _date(days):
        moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)
        return moment.strftime("%Y%m%d%H%M%SZ")

    def _root(self, name, cn):
        self._run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self._path(name + ".key"),
                  "-out", self._path(name + ".pem"), "-subj", "/CN=" + cn, "-days", "30",
                  "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return (self._path(name + ".pem"), self._path(name + ".key"))

    def _issue(self, name, issuer, cn, extensions, days=(-1, 30), bits=2048, md="sha256"):
        key, csr, ext, pem = (self._path(name + e) for e in (".key", ".csr", ".ext", ".pem"))
        self._run("req", "-newkey", "rsa:%d" % bits, "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + cn)
        with open(ext, "w") as f:
            f.write(extensions)
        self._run("ca", "-batch", "-config", self.config, "-notext", "-cert", issuer[0], "-keyfile", issuer[1],
                  "-in", csr, "-out", pem, "-startdate", self._date(days[0]), "-enddate", self._date(days[1]),
                  "-md", md, "-extfile", ext)
        return (pem, key)

    def leaf(self, name, issuer, cn="localhost", alt=ALL_NAMES, **options):
        """A server certificate under `issuer`, as the server's chain file
        (leaf, then issuer) and key."""
        extensions = "extendedKeyUsage=serverAuth\n" + ("subjectAltName=%s\n" % alt if alt else "")
        pem, key = self._issue(name, issuer, cn, extensions, **options)
        chain = self._path(name + ".chain.pem")
        with open(chain, "w") as out:
            for part in (pem, issuer[0]):
                with open(part) as f:
                    out.write(f.read())
        return (chain, key)

    def self_signed(self, name, bits=2048):
        self._run("req", "-x509", "-newkey", "rsa:%d" % bits, "-nodes", "-keyout", self._path(name + ".key"),
                  "-out", self._path(name + ".pem"), "-subj", "/CN=localhost", "-days", "30",
                  "-addext", "subjectAltName=" + self.ALL_NAMES)
        return (self._path(name + ".pem"), self._path(name + ".key"))

    def dh_params(self, bits):
        """Diffie-Hellman parameters of `bits` (DSA-style: quick to make)."""
        path = self._path("dh%d.pem" % bits)
        self._run("dhparam", "-dsaparam", "-out", path, str(bits))
        return path

    def fingerprint(self, pair):
        """The SHA-256 of the first certificate in the file, as openssl shows it."""
        out = subprocess.run([OPENSSL, "x509", "-in", pair[0], "-noout", "-fingerprint", "-sha256"],
                             check=True, capture_output=True, text=True, timeout=60).stdout
        return out.strip().split("=", 1)[1]


