#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zelmail-send --probe against real servers on 127.0.0.1: aiosmtpd with
STARTTLS and OAuth (a token from the local HTTPS endpoint), aiosmtpd
behind implicit TLS with a password (and the wrong one: the server's whole
answer), and a server whose certificate is not trusted (its SHA-256
fingerprint shown, as smtp_tls_fingerprint takes it). Each case: the exact
findings, the exit code, no mail taken, no secret shown. Under --wine the
Windows build (Schannel, WinHTTP).

Usage: probe_test.py --source-dir DIR [--wine] -- ZELMAIL_SEND..."""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tls"))
from tls_servers import Aiosmtpd, Certificates, Run, host_path, stop_all  # noqa: E402
from token_endpoint import CLIENT_ID, CLIENT_SECRET, REFRESH_TOKEN, TokenEndpoint  # noqa: E402

USER, PASSWORD = "ann@example.org", "s3cret pass"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("--library")
    parser.add_argument("program", nargs="+")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zelmail-probe.")
    run = Run()
    servers, endpoint = [], None
    try:
        certs = Certificates(work)
        tokens_file = os.path.join(work, "live-tokens")
        open(tokens_file, "w").close()
        endpoint = TokenEndpoint(certs.good, tokens_file)
        tls = ["--tls-cert", certs.good[0], "--tls-key", certs.good[1]]
        oauth = Aiosmtpd(args.source_dir, work, options=tls + ["--require-starttls", "--oauth-tokens", tokens_file,
                                                                "--oauth-user", USER])
        implicit = Aiosmtpd(args.source_dir, work, options=tls + ["--implicit-tls", "--auth", USER + ":" + PASSWORD])
        servers = [oauth, implicit]
        ca = host_path(certs.ca[0], args.wine)
        version = r"TLSv1\.[23]"
        cipher = r" \S+" if not args.wine else r" .+"
        pin = subprocess.run(["openssl", "x509", "-in", certs.good[0], "-noout", "-fingerprint", "-sha256"],
                             capture_output=True, text=True, check=True).stdout.strip().split("=", 1)[1]
        certificate = [r"certificate subject: CN=localhost$", r"certificate issuer: CN=ZELMail test CA$",
                       r"certificate expires: \d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ$",
                       r"certificate SHA-256: " + re.escape(pin) + "$"]
        table = [
            # name, server, settings, the findings in order (regular expressions), exit code
            ("STARTTLS and OAuth", oauth,
             dict(smtp_security="starttls", smtp_ca_file=ca, smtp_user=USER, oauth_token_url=endpoint.url,
                  oauth_client_id=CLIENT_ID, oauth_client_secret=CLIENT_SECRET, oauth_refresh_token=REFRESH_TOKEN,
                  oauth_ca_file=ca),
             [r"greeting: 220 ", r"EHLO: STARTTLS$", r"EHLO over TLS: AUTH OAUTHBEARER XOAUTH2$",
              r"TLS: starttls " + version + cipher + "$", *certificate, r"token: refresh$",
              r"AUTH: OAUTHBEARER accepted$", r"QUIT: 221 ", r"probe: all steps passed; nothing was sent$"], 0),
            ("implicit TLS and a password", implicit,
             dict(smtp_security="tls", smtp_ca_file=ca, smtp_user=USER, smtp_password=PASSWORD),
             [r"greeting: 220 ", r"EHLO: AUTH LOGIN PLAIN$", r"TLS: tls " + version + cipher + "$", *certificate,
              r"AUTH: PLAIN accepted$", r"QUIT: 221 ", r"probe: all steps passed; nothing was sent$"], 0),
            ("a wrong password", implicit,
             dict(smtp_security="tls", smtp_ca_file=ca, smtp_user=USER, smtp_password="not " + PASSWORD),
             [r"greeting: 220 ", *certificate, r"AUTH: PLAIN refused:$", r"AUTH reply: 535 5\.7\.8 \S+",
              r"failed: step=AUTH reply=535 5\.7\.8 \S+"], 69),
            ("a certificate not trusted", oauth, dict(smtp_security="starttls", smtp_user=USER,
                                                      oauth_token_command="never-run"),
             [r"greeting: 220 ", r"EHLO: STARTTLS$", *certificate,
              r"failed: step=TLS reply=TLS handshake failed: certificate not trusted class=permanent$",
              r"hint: .*smtp_ca_file.*smtp_tls_fingerprint"], 69),
        ]
        for name, server, settings, findings, exit_code in table:
            endpoint.reset()
            directory = tempfile.mkdtemp(dir=work)
            config = os.path.join(directory, "zelmail.conf")
            with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
                f.write("".join("%s = %s\n" % kv for kv in settings.items()))
            environment = dict(os.environ, ZELMAIL_CONFIG=host_path(config, args.wine))
            library = ["--library", host_path(args.library, args.wine)] if args.library else []
            process = subprocess.run([*args.program, *library, "--server", "127.0.0.1", "--port", str(server.port),
                                      "--probe"],
                                     env=environment, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            out = process.stdout.decode(errors="replace").replace("\r\n", "\n")
            lines = out.splitlines()
            # Each finding in order, other lines between them allowed.
            at = 0
            for line in lines:
                if at < len(findings) and re.match(findings[at], line):
                    at += 1
            run.check(name, at == len(findings), "finding %r missing from:\n%s" % (findings[min(at, len(findings) - 1)],
                                                                                   out))
            run.check(name, process.returncode == exit_code, "exit code %s, not %s" % (process.returncode, exit_code))
            run.check(name, server.mail_commands() == [], "a MAIL command: %s" % server.mail_commands())
            with open(tokens_file) as f:
                issued = [l.split()[0] for l in f if l.strip()]
            text = out + process.stderr.decode(errors="replace")
            leaked = [s for s in [CLIENT_SECRET, REFRESH_TOKEN, PASSWORD] + issued if s in text]
            run.check(name, not leaked, "a secret shown: %s" % leaked)
    finally:
        stop_all([*servers, endpoint], work)
    return run.finish()


if __name__ == "__main__":
    sys.exit(main())
