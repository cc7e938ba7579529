# SPDX-License-Identifier: MIT
"""STARTTLS+AUTH bursts from ZELMail.dll under Wine: the Windows host hands
over 20 mails to aiosmtpd, once with smtp_reuse (one connection, one
handshake, one login) and once without (a connection per mail, each a new
handshake over the kept Schannel credentials). Every mail arrives once;
the server's connections and its TLS RESUMED lines are reported.

    reuse_burst_test.py --dll DLL --source-dir DIR -- RUNNER... HOST
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from aiosmtpd_server import Aiosmtpd  # noqa: E402
from host_paths import host_path  # noqa: E402
from waiting import wait_until  # noqa: E402

MAILS = 20


def run_host(args, port, environment):
    fields = b"".join(b"%d\n" % len(f) + f for i in range(1, MAILS + 1)
                      for f in (b"bob@example.org", b"host@example.org", b"mail %d" % i, b"text\r\n"))
    host = subprocess.Popen(args.host + [args.dll, "127.0.0.1", str(port)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, env=environment)
    try:
        out, _ = host.communicate(fields + b"end\n", timeout=180)
    except subprocess.TimeoutExpired:
        host.kill()
        out, _ = host.communicate()
    return out.split(), host.returncode


def main():
    parser = argparse.ArgumentParser()
    for option in ("--dll", "--source-dir"):
        parser.add_argument(option, required=True)
    parser.add_argument("host", nargs="+")
    args = parser.parse_args()
    wine = any("wine" in os.path.basename(part) for part in args.host[:-1])
    failures = []
    work = tempfile.mkdtemp(prefix="zelmail-reuse-")
    try:
        cert, key = os.path.join(work, "server.pem"), os.path.join(work, "server.key")
        subprocess.run(["/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        for reuse in (True, False):
            what = "smtp_reuse" if reuse else "no smtp_reuse"
            settings = os.path.join(work, "reuse.conf" if reuse else "plain.conf")
            with open(settings, "w") as f:
                f.write(("smtp_reuse = yes\n" if reuse else "") +
                        "smtp_security = starttls\nsmtp_ca_file = %s\n"
                        "smtp_user = ann@example.org\nsmtp_password = s3cret\n" % host_path(cert, wine))
            os.chmod(settings, 0o600)
            environment = {k: v for k, v in os.environ.items() if not k.startswith("ZELMAIL_")}
            environment["ZELMAIL_CONFIG"] = host_path(settings, wine)
            server = Aiosmtpd(args.source_dir, work, options=[
                "--tls-cert", cert, "--tls-key", key, "--require-starttls", "--auth", "ann@example.org:s3cret"])
            try:
                said, code = run_host(args, server.port, environment)
                if said[:1] != [b"queued"] or code != 0:
                    failures.append("%s: host said %r, exit code %s" % (what, said, code))
                if not wait_until(lambda: server.count() >= MAILS, 30):
                    failures.append("%s: %d of %d mails arrived" % (what, server.count(), MAILS))
                subjects = sorted(c.split(b"\r\nSubject: ")[1].split(b"\r\n")[0] for _, c in server.deliveries())
                if subjects != sorted(b"mail %d" % i for i in range(1, MAILS + 1)):
                    failures.append("%s: subjects %r" % (what, subjects))
                with open(os.path.join(server.mail_dir, "connections")) as f:
                    opened = sum(1 for line in f if line.startswith("open"))
                if opened != (1 if reuse else MAILS):
                    failures.append("%s: %d connections" % (what, opened))
                resumed = sum(1 for envelope, _ in server.mails() if "TLS RESUMED:yes" in envelope)
                print("%s: %d connections, %d of %d mails over a resumed TLS session" %
                      (what, opened, resumed, MAILS))
            finally:
                server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
