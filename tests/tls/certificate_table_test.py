#!/usr/bin/env python3
# SPDX-License-Identifier: MIT

"""The one table of certificates: each row a server's chain and the
client's trust settings, judged by the system's TLS engine through
tls_verdict (one handshake, the name to check given apart from the
address). Natively that is OpenSSL; under --wine the Windows build runs it
through Schannel on Wine's crypt32. The verdicts expected are the same for
both; the certificates are made here with openssl for each run, the
servers are aiosmtpd speaking TLS from the first byte.

Usage: certificate_table_test.py --source-dir DIR [--wine] -- CLIENT..."""
import argparse
import shutil
import subprocess
import sys
import tempfile

from tls_servers import OPENSSL, Aiosmtpd, Certificates, Run, finish, host_path, read_line

OK = "ok"
NOT_TRUSTED = "certificate not trusted"
NOT_CA = "certificate chain has an issuer that is not a CA"
NAME = "certificate name mismatch"
EXPIRED = "certificate expired or not yet valid"
WEAK_SIGNATURE = "certificate signed with SHA-1 or weaker"
WEAK_KEY = "key too short (RSA or DH below 2048 bits)"
PIN_MISMATCH = "certificate fingerprint mismatch"
BAD_PIN = "the pin is not a SHA-256 fingerprint"
ABORTED = "server aborted the TLS handshake"
CLOSED = "server closed the connection during the TLS handshake"
WEAK = ["--tls-weak"]  # the server must be let serve such a certificate
# Where the server may give up before the client has judged what it
# offers, the words are the server's choice, not ours: its own OpenSSL
# decides whether it hangs up, sends an alert, or goes on to show us what
# we refuse. Each of these is an honest report of a refused handshake.
SERVER_GIVES_UP = (ABORTED, CLOSED)


def table(c):
    """name, (chain, key), {name, ca, fingerprint, server options or s_server}, verdict

    The verdict is OK, one refusal, or a tuple of the refusals any of which
    a sound client may report for that server."""
    good = c.leaf("good-chain", c.inter)
    self_signed = c.self_signed("self")
    pin = c.fingerprint(self_signed)
    root = dict(ca=c.ca[0])
    wildcard = c.leaf("wildcard", c.inter, cn="*.zelmail.test", alt="DNS:*.zelmail.test")
    return [
        ("good chain", good, dict(root, name="localhost"), OK),
        ("good chain, IPv4 address in SAN", good, dict(root, name="127.0.0.1"), OK),
        ("good chain, IPv6 address in SAN", good, dict(root, name="::1"), OK),
        ("untrusted root", good, dict(ca=c.other_root[0], name="localhost"), NOT_TRUSTED),
        ("chain to a root the file lacks", c.leaf("other", c.other_inter), dict(root, name="localhost"),
         NOT_TRUSTED),
        ("system roots", good, dict(name="localhost"), NOT_TRUSTED),
        ("expired leaf", c.leaf("expired", c.inter, days=(-60, -30)), dict(root, name="localhost"), EXPIRED),
        ("leaf not yet valid", c.leaf("future", c.inter, days=(30, 60)), dict(root, name="localhost"), EXPIRED),
        ("expired intermediate", c.leaf("under-expired", c.expired_inter), dict(root, name="localhost"),
         EXPIRED),
        ("CA:FALSE intermediate", c.leaf("under-not-ca", c.not_ca_inter), dict(root, name="localhost"), NOT_CA),
        ("intermediate without basicConstraints", c.leaf("under-no-bc", c.no_bc_inter),
         dict(root, name="localhost"), NOT_CA),
        ("wrong name", c.leaf("wrong-name", c.inter, cn="other.zelmail.test", alt="DNS:other.zelmail.test"),
         dict(root, name="localhost"), NAME),
        ("wildcard, one level", wildcard, dict(root, name="mail.zelmail.test"), OK),
        ("wildcard, two levels", wildcard, dict(root, name="a.mail.zelmail.test"), NAME),
        ("wildcard, the bare domain", wildcard, dict(root, name="zelmail.test"), NAME),
        ("IP address in CN only", c.leaf("ip-cn", c.inter, cn="127.0.0.1", alt=None),
         dict(root, name="127.0.0.1"), NAME),
        ("IP address in SAN only", c.leaf("ip-san", c.inter, cn="ZELMail server", alt="IP:127.0.0.1"),
         dict(root, name="127.0.0.1"), OK),
        ("SHA-1 signed", c.leaf("sha1", c.inter, md="sha1"), dict(root, name="localhost", server=WEAK), WEAK_SIGNATURE),
        ("RSA 1024", c.leaf("rsa1024", c.inter, bits=1024), dict(root, name="localhost", server=WEAK), WEAK_KEY),
        # A server whose OpenSSL will not use its own 1024-bit group gives up
        # (OpenSSL 3.0.22 hangs up); an older one offers it and we refuse it.
        ("DH 1024 key exchange", good, dict(root, name="localhost", server=["--tls-dhe", c.dh_params(1024)]),
         (WEAK_KEY, *SERVER_GIVES_UP)),
        # Old company servers have these; both engines take the CN then.
        ("CN only", c.leaf("cn-only", c.inter, alt=None), dict(root, name="localhost"), OK),
        ("CN only, another name", c.leaf("cn-only-other", c.inter, cn="other.zelmail.test", alt=None),
         dict(root, name="localhost"), NAME),
        # Names in the SAN set the CN aside; addresses there do not.
        ("name in CN, another in SAN", c.leaf("cn-not-san", c.inter, alt="DNS:other.zelmail.test"),
         dict(root, name="localhost"), NAME),
        ("name in CN, only an address in SAN", c.leaf("cn-ip-san", c.inter, alt="IP:127.0.0.1"),
         dict(root, name="localhost"), OK),
        ("self-signed, unpinned", self_signed, dict(name="localhost"), NOT_TRUSTED),
        ("pin right", self_signed, dict(name="localhost", fingerprint=pin), OK),
        ("pin right, lower case without colons", self_signed,
         dict(name="localhost", fingerprint=pin.replace(":", "").lower()), OK),
        # The pin takes the place of the chain and the name, not of the key's strength.
        ("pin right, RSA 1024", c.self_signed("self-1024", bits=1024),
         dict(name="localhost", fingerprint=None, server=WEAK), WEAK_KEY),
        ("pin wrong", c.other_self_signed, dict(name="localhost", fingerprint=pin), PIN_MISMATCH),
        ("pin malformed", self_signed, dict(name="localhost", fingerprint=pin[:-3]), BAD_PIN),
        # A server that wants a client certificate ends the handshake itself:
        # that is what is logged, not a failed check of ours. openssl
        # s_server says why in an alert and aiosmtpd just hangs up, as their
        # versions do today; either way it is the server that gave up.
        ("server aborts the handshake", good, dict(root, name="localhost", s_server=c.ca[0]), SERVER_GIVES_UP),
        ("server aborts the handshake, pinned", self_signed, dict(name="localhost", fingerprint=pin,
                                                                  s_server=c.ca[0]), SERVER_GIVES_UP),
        ("server hangs up in the handshake", good,
         dict(root, name="localhost", server=["--tls-client-ca", c.ca[0]]), SERVER_GIVES_UP),
        ("server hangs up in the handshake, pinned", self_signed,
         dict(name="localhost", fingerprint=pin, server=["--tls-client-ca", c.ca[0]]), SERVER_GIVES_UP),
    ]


class OpensslServer:
    """openssl s_server for one connection, wanting a client certificate
    under `client_ca` over TLS 1.2: it refuses a client without one with an
    alert."""

    def __init__(self, cert, client_ca):
        self.process = subprocess.Popen(
            [OPENSSL, "s_server", "-accept", "127.0.0.1:0", "-cert", cert[0], "-cert_chain", cert[0], "-key", cert[1],
             "-CAfile", client_ca,
             "-Verify", "1", "-verify_return_error", "-tls1_2", "-naccept", "1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.port = None
        for _ in range(16):
            line = read_line(self.process.stdout, 30)
            if not line:
                break
            if line.startswith(b"ACCEPT "):
                self.port = int(line.split(b":")[-1])
                break
        if self.port is None:
            self.stop()
            raise RuntimeError("openssl s_server did not start")

    def stop(self):
        finish(self.process, 10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("client", nargs="+")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zelmail-certs.")
    run = Run()
    try:
        chains = Certificates(work)
        chains.add_chains()
        for name, cert, settings, want in table(chains):
            if "fingerprint" in settings and settings["fingerprint"] is None:
                settings["fingerprint"] = chains.fingerprint(cert)
            if settings.get("s_server"):
                server = OpensslServer(cert, settings["s_server"])
            else:
                server = Aiosmtpd(args.source_dir, work, options=["--tls-cert", cert[0], "--tls-key", cert[1],
                                                                  "--implicit-tls", *settings.get("server", [])])
            try:
                command = [*args.client, "--port", str(server.port), "--name", settings["name"]]
                if settings.get("ca"):
                    command += ["--ca-file", host_path(settings["ca"], args.wine)]
                if settings.get("fingerprint"):
                    command += ["--fingerprint", settings["fingerprint"]]
                process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL)
                out, _, _ = finish(process, 120)
                verdict = out.decode(errors="replace").strip()
                got = verdict[len("verdict="):] if verdict.startswith("verdict=") else verdict
                wants = want if isinstance(want, tuple) else (want,)
                matches = got.startswith("ok TLSv1.") and " 220 dump-smtp-server " in got \
                    if want == OK else got in wants
                run.check(name, matches, "%r, not %s" % (got, " or ".join(map(repr, wants))))
                print("%-45s %s" % (name, got), flush=True)
            finally:
                server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return run.finish()


if __name__ == "__main__":
    sys.exit(main())
