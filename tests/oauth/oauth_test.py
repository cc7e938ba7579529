#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""OAuth 2.0 sign-in through the loaded library, one table: the settings
file names a token source, the library gets its token (from the local
HTTPS token endpoint of token_endpoint.py, or from a command), signs in to
aiosmtpd over STARTTLS with XOAUTH2 or OAUTHBEARER, and the delivery log
says how: the mechanism, where the token came from, and for a failure the
step and the endpoint's or command's words. Never a token or a secret.
One mail goes through zelmail-send (its exit code is checked), several
through oauth_host, in one process. Under --wine both and the library are
the Windows build (WinHTTP, CreateProcess).

--hostile runs, in place of the sign-in table, one table per group of what
a hostile peer or an odd answer does: JSON nested 24,000 levels deep (from
the endpoint, in the SMTP server's error challenge, in the cache file),
an endpoint whose error text repeats the request, odd expires_in,
token_type and token bytes, and processes sharing one cache against an
endpoint that revokes every token once a refresh token is spent twice.

Usage: oauth_test.py --source-dir DIR --library PATH --host OAUTH_HOST [--wine] [--hostile] -- ZELMAIL_SEND..."""
import argparse
import os
import re
import stat
import subprocess
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tls"))
from tls_servers import Aiosmtpd, Certificates, Run, has_address, host_path, stop_all  # noqa: E402
from token_endpoint import CLIENT_ID, CLIENT_SECRET, REFRESH_TOKEN, TokenEndpoint  # noqa: E402

USER = "ann@example.org"


class Driver:
    def __init__(self, args, work):
        self.args, self.work, self.wine = args, work, args.wine

    def path(self, unix_path):
        return host_path(unix_path, self.wine)

    def run(self, settings, port, mails=1, server="127.0.0.1"):
        """`mails` mails with `settings` as the settings file: the outcome
        lines of the log, all its text with stderr, and zelmail-send's exit
        code (None when oauth_host sent several)."""
        directory = tempfile.mkdtemp(dir=self.work)
        config, log, body = (os.path.join(directory, n) for n in ("zelmail.conf", "delivery.log", "body.txt"))
        with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write("".join("%s = %s\n" % (k, v) for k, v in settings.items()))
        with open(body, "w") as f:
            f.write("Hello with a token\n")
        environment = dict(os.environ, ZELMAIL_CONFIG=self.path(config), ZELMAIL_LOG=self.path(log))
        emulator, send = self.args.program[:-1], self.args.program[-1]
        if mails == 1:
            command = [*emulator, send, "--library", self.path(self.args.library), "--server", server,
                       "--port", str(port), "--from", "host@example.org", "--to", "rcpt@example.org",
                       "--subject", "token", "--body", self.path(body)]
        else:
            command = [*emulator, self.args.host, self.path(self.args.library), server, str(port), str(mails)]
        process = subprocess.run(command, env=environment, stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=300)
        with open(log, errors="replace") as f:
            text = f.read()
        outcomes = [l for l in text.splitlines() if re.search(r"\]: (sent|failed) ", l)]
        return outcomes, text + process.stderr.decode(errors="replace"), \
            process.returncode if mails == 1 else None

    def run_many(self, settings, port, processes, mails):
        """`processes` oauth_hosts at once, `mails` each, all with the same
        settings file (so one token cache): every outcome line of their
        logs, and all the logs' text with their stderr."""
        directory = tempfile.mkdtemp(dir=self.work)
        config = os.path.join(directory, "zelmail.conf")
        with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write("".join("%s = %s\n" % (k, v) for k, v in settings.items()))
        emulator = self.args.program[:-1]
        running = []
        for i in range(processes):
            log = os.path.join(directory, "delivery-%d.log" % i)
            environment = dict(os.environ, ZELMAIL_CONFIG=self.path(config), ZELMAIL_LOG=self.path(log))
            command = [*emulator, self.args.host, self.path(self.args.library), "127.0.0.1", str(port), str(mails)]
            running.append((log, subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)))
        outcomes, text = [], ""
        for log, process in running:
            output, _ = process.communicate(timeout=300)
            with open(log, errors="replace") as f:
                logged = f.read()
            outcomes += [l for l in logged.splitlines() if re.search(r"\]: (sent|failed) ", l)]
            text += logged + output.decode(errors="replace")
        return outcomes, text


def run_rows(run, driver, endpoint, server, tokens_file, table):
    """Each row: the endpoint set as `mode` says (a mode's name, or reset's
    keywords, "challenge" among them for the SMTP server's error challenge),
    then `mails` mails. The outcome lines, the token requests, the mails the
    server took and the exit code are the row's; no secret or token in the
    log or on stderr, nor 5 bytes in a row of the client secret."""
    pieces = {CLIENT_SECRET[i:i + 5].lower() for i in range(len(CLIENT_SECRET) - 4)}
    secrets = [CLIENT_SECRET, REFRESH_TOKEN, urllib.parse.quote(CLIENT_SECRET, safe="")]
    for name, settings, mode, expires_in, mails, lines, requests, taken, exit_code in table:
        options = dict(mode=mode) if isinstance(mode, str) else dict(mode)
        challenge = options.pop("challenge", "")
        with open(server.challenge_file, "w") as f:
            f.write(challenge)
        endpoint.reset(expires_in=expires_in, **options)
        before = server.count()
        outcomes, text, code = driver.run(settings, server.port, mails)
        run.check(name, len(outcomes) == len(lines) and
                  all(re.search(r"\]: " + w, o) for w, o in zip(lines, outcomes)), "\n".join(outcomes) or text)
        run.check(name, endpoint.count() == requests, "%d token requests, not %d" % (endpoint.count(), requests))
        run.check(name, server.count() - before == taken, "%d mails taken" % (server.count() - before))
        if exit_code is not None:
            run.check(name, code == exit_code, "exit code %s, not %s" % (code, exit_code))
        with open(tokens_file) as f:
            issued = [l.split()[0] for l in f if l.strip()]
        leaked = [s for s in secrets + issued if s in text] + [p for p in pieces if p in text.lower()]
        run.check(name, not leaked, "a secret or token in the log or on stderr: %s" % leaked)
        if options["mode"] == "rotate":
            used = [r.get("refresh_token") for r in endpoint.requests]
            run.check(name, used == [REFRESH_TOKEN, "refresh-1", "refresh-2"], used)
        if options["mode"] == "unlisted":
            with open(os.path.join(server.mail_dir, "auth-log")) as f:
                dance = f.read().splitlines()[-2:]
            run.check(name, dance == ["OAUTHBEARER refused answer=right"] * 2, dance)
    with open(server.challenge_file, "w"):
        pass


def deep(levels, inner='"x"'):
    return "[" * levels + inner + "]" * levels


def hostile(args, driver, run, endpoint, server, tokens_file, refresh, credentials, sent, token_failed):
    work = driver.work
    refused = r'failed mode=smtp .* step=AUTH reply="535 5\.7\.8 Username and Password not accepted" ' \
              r'class=permanent dsn=5\.7\.8( \w+=\S+)* security="starttls TLSv1\.[23]" auth=OAUTHBEARER ' \
              r'token=refresh oauth_error="%s" seconds='
    shown = r'token endpoint answered HTTP %d: %s'
    cut = r'\(repeats what was sent, not shown\)'
    # name, settings, endpoint mode (or reset's keywords), expires_in, mails,
    # the outcome lines, token requests, mails taken, exit code
    json_rows = [
        ("the endpoint's 200 nests 24,000 levels", refresh,
         dict(mode="custom", custom=lambda form, raw: (200, '{"access_token":%s,"token_type":"Bearer"}' % deep(24000))),
         3600, 1, [token_failed % (r'token endpoint answered HTTP 200, JSON nested deeper than 16 levels', "permanent")],
         1, 0, 69),
        ("the endpoint's 400 nests 24,000 levels", refresh,
         dict(mode="custom", custom=lambda form, raw: (400, '{"error":%s}' % deep(24000))),
         3600, 1, [token_failed % (r'token endpoint answered HTTP 400, JSON nested deeper than 16 levels', "permanent")],
         1, 0, 69),
        # The exchange ends as with any challenge: the client's answer, the
        # server's 535, one fresh token and one more try.
        ("the server's error challenge nests 24,000 levels", refresh,
         dict(mode="unlisted", challenge='{"status":%s,"schemes":"bearer"}' % deep(24000, '"401"')), 3600, 1,
         [refused % r'not read: JSON nested deeper than 16 levels'], 2, 0, 69),
        ("the server's error challenge, one level within the bound", refresh,
         dict(mode="unlisted", challenge='{"status":%s,"schemes":"bearer"}' % deep(15, '"401"')), 3600, 1,
         [refused % r'schemes=bearer'], 2, 0, 69),
    ]
    if not args.wine:  # the Windows cache is sealed: no open text of ours to plant
        cache = os.path.join(tempfile.mkdtemp(dir=work), "tokens.json")
        with open(os.open(cache, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write('{"token_url":%s}' % deep(24000))
        json_rows.append(("the cache file nests 24,000 levels: a fresh token replaces it",
                          dict(refresh, oauth_token_cache=cache), "ok", 3600, 1,
                          [sent + r'auth=OAUTHBEARER token=refresh seconds='], 1, 1, 0))

    def form_back(form, raw):
        return 400, {"error": "invalid_request", "error_description": "could not read " + raw}

    secret_rows = [
        ("the description repeats the request's bytes", refresh, dict(mode="custom", custom=form_back), 3600, 1,
         [token_failed % (shown % (400, "invalid_request: " + cut), "permanent")], 1, 0, 69),
        ("the description repeats the secrets decoded", refresh,
         dict(mode="custom", custom=lambda form, raw: (400, {
             "error": "invalid_request", "error_description": "refresh_token %s with client_secret %s" % (
                 form["refresh_token"], form["client_secret"])})), 3600, 1,
         [token_failed % (shown % (400, "invalid_request: " + cut), "permanent")], 1, 0, 69),
        ("the error is the client secret in capitals", credentials,
         dict(mode="custom", custom=lambda form, raw: (401, {"error": form["client_secret"].upper()})), 3600, 1,
         [token_failed % (shown % (401, cut), "permanent")], 1, 0, 69),
        ("the description holds 4 bytes of the client secret", credentials,
         dict(mode="custom", custom=lambda form, raw: (401, {
             "error": "invalid_client", "error_description": "secret ..%s.. is wrong" % CLIENT_SECRET[3:7]})),
         3600, 1, [token_failed % (shown % (401, "invalid_client: " + cut), "permanent")], 1, 0, 69),
        ("the refresh token's error repeats only the refresh token", refresh,
         dict(mode="custom", custom=lambda form, raw: (400, {
             "error": "invalid_grant", "error_description": "unknown " + form["refresh_token"]})), 3600, 1,
         [token_failed % (shown % (400, "invalid_grant: " + cut), "permanent")], 1, 0, 69),
        # What repeats nothing of ours is shown whole.
        ("words of the endpoint's own", credentials,
         dict(mode="custom", custom=lambda form, raw: (401, {
             "error": "invalid_client", "error_description": "AADSTS7000215: Invalid client secret provided."})),
         3600, 1, [token_failed % (shown % (401, r"invalid_client: AADSTS7000215: Invalid client secret provided\."),
                                   "permanent")], 1, 0, 69),
    ]

    twice = [sent + r'auth=OAUTHBEARER token=refresh ', sent + r'auth=OAUTHBEARER token=cached ']
    each = [sent + r'auth=OAUTHBEARER token=refresh '] * 2
    bad_token = token_failed % (r'token endpoint answered HTTP 200 with an access_token holding a byte RFC 6750 '
                                r'does not allow in one', "permanent")
    command_file = os.path.join(work, "bad-command-token")
    with open(command_file, "wb") as f:
        f.write(b"tok\x01en\n")
    command = ("%s print %s" % (driver.path(args.token_command), driver.path(command_file)) if args.wine
               else "cat " + command_file)
    fault_rows = [
        # expires_in: clamped, never overflowing; one that makes no sense is an hour.
        ("expires_in 2^63-1", refresh, "ok", 2 ** 63 - 1, 2, twice, 1, 2, None),
        ("expires_in 2^64-1", refresh, "ok", 2 ** 64 - 1, 2, twice, 1, 2, None),
        ("expires_in 1e300", refresh, "ok", 1e300, 2, twice, 1, 2, None),
        ("expires_in -5", refresh, "ok", -5, 2, twice, 1, 2, None),
        ("expires_in 0", refresh, "ok", 0, 2, twice, 1, 2, None),
        ("expires_in 3599.9", refresh, "ok", 3599.9, 2, twice, 1, 2, None),
        ("expires_in \"3600\"", refresh, "ok", "3600", 2, twice, 1, 2, None),
        ("expires_in \"soon\"", refresh, "ok", "soon", 2, twice, 1, 2, None),
        ("no expires_in", refresh, "ok", None, 2, twice, 1, 2, None),
        # Used until 60 s before it expires: a 90 s token once more, a 30 s one not.
        ("expires_in 90", refresh, "ok", 90, 2, twice, 1, 2, None),
        ("expires_in 30", refresh, "ok", 30, 2, each, 2, 2, None),
        ("the scheme in capitals", dict(refresh, oauth_token_url=endpoint.url.replace("https://", "HTTPS://")),
         "ok", 3600, 1, [sent + r'auth=OAUTHBEARER token=refresh seconds='], 1, 1, 0),
        ("token_type bearer", refresh, dict(mode="ok", token_type="bearer"), 3600, 1,
         [sent + r'auth=OAUTHBEARER token=refresh seconds='], 1, 1, 0),
        ("token_type BEARER", refresh, dict(mode="ok", token_type="BEARER"), 3600, 1,
         [sent + r'auth=OAUTHBEARER token=refresh seconds='], 1, 1, 0),
        ("token_type mac", refresh, dict(mode="ok", token_type="mac"), 3600, 1,
         [token_failed % (r'token endpoint answered HTTP 200 with token_type mac, not Bearer', "permanent")], 1, 0, 69),
        ("no token_type", refresh, dict(mode="ok", token_type=None), 3600, 1,
         [token_failed % (r'token endpoint answered HTTP 200 without a token_type, not Bearer', "permanent")],
         1, 0, 69),
        ("an access_token with ^A", refresh, dict(mode="ok", access_token="tok\x01auth=Bearer x"), 3600, 1,
         [bad_token], 1, 0, 69),
        ("an access_token with a space", refresh, dict(mode="ok", access_token="tok en"), 3600, 1, [bad_token], 1, 0, 69),
        ("a command's token with ^A", dict(base_of(refresh), smtp_auth="xoauth2", oauth_token_command=command), "ok",
         3600, 1, [token_failed % (r'oauth_token_command printed a token with a byte RFC 6750 does not allow in one',
                                   "permanent")], 0, 0, 69),
    ]
    for group in (json_rows, secret_rows, fault_rows):
        run_rows(run, driver, endpoint, server, tokens_file, group)

    # Processes sharing one cache against an endpoint that revokes every
    # token of a refresh token spent twice: whoever needs a token takes the
    # cache's lock and reads the cache again, so refreshes go one at a time,
    # each with the newest refresh token, and a token still good is used.
    cache_rows = [
        # name, processes, mails each, expires_in, token requests
        ("two processes, a token for each mail", 2, 4, 30, 8),
        ("three processes, a token for each mail", 3, 4, 30, 12),
        ("three processes, an hour's token: one refresh for all", 3, 2, 3600, 1),
    ]
    for name, processes, mails, expires_in, requests in cache_rows:
        endpoint.reset("strict", expires_in)
        cache = os.path.join(tempfile.mkdtemp(dir=work), "tokens.json")
        before = server.count()
        outcomes, text = driver.run_many(dict(refresh, smtp_auth="xoauth2", oauth_token_cache=driver.path(cache)),
                                         server.port, processes, mails)
        total = processes * mails
        went = [o for o in outcomes if "]: sent " in o]
        run.check(name, len(outcomes) == total and len(went) == total, "\n".join(outcomes) or text)
        run.check(name, server.count() - before == total, "%d mails taken" % (server.count() - before))
        run.check(name, not endpoint.revoked, "a refresh token was spent twice")
        run.check(name, endpoint.most_active == 1, "%d refreshes at once" % endpoint.most_active)
        used = [r.get("refresh_token") for r in endpoint.requests]
        run.check(name, used == [REFRESH_TOKEN] + ["refresh-%d" % i for i in range(1, requests)], used)
        fresh = [o for o in went if "token=refresh " in o]
        run.check(name, len(fresh) == requests, "%d mails with a fresh token, not %d" % (len(fresh), requests))


def base_of(settings):
    return {k: v for k, v in settings.items() if not k.startswith("oauth_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--token-command", required=True)
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("--hostile", action="store_true")
    parser.add_argument("program", nargs="+")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zelmail-oauth.")
    run = Run()
    endpoint = server = None
    try:
        driver = Driver(args, work)
        certs = Certificates(work)
        tokens_file = os.path.join(work, "live-tokens")
        open(tokens_file, "w").close()
        endpoint = TokenEndpoint(certs.good, tokens_file)
        challenge_file = os.path.join(work, "challenge")
        open(challenge_file, "w").close()
        server = Aiosmtpd(args.source_dir, work, options=[
            "--tls-cert", certs.good[0], "--tls-key", certs.good[1], "--require-starttls",
            "--oauth-tokens", tokens_file, "--oauth-user", USER, "--oauth-challenge", challenge_file])
        server.challenge_file = challenge_file
        ca = driver.path(certs.ca[0])
        base = dict(smtp_security="starttls", smtp_ca_file=ca, smtp_user=USER)
        grant = dict(base, oauth_token_url=endpoint.url, oauth_client_id=CLIENT_ID,
                     oauth_client_secret=CLIENT_SECRET, oauth_ca_file=ca)
        refresh = dict(grant, oauth_refresh_token=REFRESH_TOKEN)
        credentials = dict(grant, oauth_scope="https://outlook.office365.com/.default", smtp_auth="xoauth2")

        # The command's token: one the server takes, in a file it prints.
        command_token = "tok-from-the-command"
        with open(tokens_file, "a") as f:
            f.write("%s 9999999999\n" % command_token)
        token_file = os.path.join(work, "command-token")
        with open(token_file, "w") as f:
            f.write(command_token + "\n")
        if args.wine:
            # CreateProcess, no shell: a program of the test's own.
            helper = driver.path(args.token_command)
            commands = dict(token="%s print %s" % (helper, driver.path(token_file)), fails=helper + " fail",
                            hangs=helper + " hang", silent=helper + " nothing", floods=helper + " flood")
        else:
            commands = dict(
                token="cat " + token_file,
                fails="echo 'helper: no session' >&2; exit 3",
                hangs="sleep 100",
                silent="true",
                floods="head -c 1048576 /dev/zero | tr '\\0' a")
        command = dict(base, smtp_auth="xoauth2")
        cache = os.path.join(work, "cache", "tokens.json")

        sent = r'sent mode=smtp server=127\.0\.0\.1:\d+ from=<host@example\.org> to=<rcpt@example\.org>' \
               r'( \w+=("[^"]*"|\S+))* security="starttls TLSv1\.[23]" '
        token_failed = r'failed mode=smtp .* step=token reply="%s" class=%s'
        table = [
            # name, settings, endpoint mode, expires_in, mails, the outcome lines
            # (regular expressions), token requests, mails taken, exit code
            ("refresh grant over OAUTHBEARER", refresh, "ok", 3600, 1,
             [sent + r'auth=OAUTHBEARER token=refresh seconds='], 1, 1, 0),
            ("client credentials over XOAUTH2", credentials, "ok", 3600, 1,
             [sent + r'auth=XOAUTH2 token=client-credentials seconds='], 1, 1, 0),
            ("the token command", dict(command, oauth_token_command=commands["token"]), "ok", 3600, 1,
             [sent + r'auth=XOAUTH2 token=command seconds='], 0, 1, 0),
            ("mails within a token's life cost one request", refresh, "ok", 3600, 3,
             [sent + r'auth=OAUTHBEARER token=refresh ', sent + r'auth=OAUTHBEARER token=cached ',
              sent + r'auth=OAUTHBEARER token=cached '], 1, 3, None),
            ("a token at its expiry costs one more request", refresh, "ok", 60, 2,
             [sent + r'auth=OAUTHBEARER token=refresh '] * 2, 2, 2, None),
            ("a rotated refresh token is kept", dict(refresh, smtp_auth="xoauth2"), "rotate", 60, 3,
             [sent + r'auth=XOAUTH2 token=refresh '] * 3, 3, 3, None),
            ("a refused token costs one fresh token, then the mail fails", refresh, "unlisted", 3600, 1,
             [r'failed mode=smtp .* step=AUTH reply="535 5\.7\.8 Username and Password not accepted"'
              r' class=permanent dsn=5\.7\.8( \w+=\S+)* security="starttls TLSv1\.[23]" auth=OAUTHBEARER token=refresh'
              r' oauth_error="status=401 schemes=bearer scope=https://mail\.google\.com/" seconds='], 2, 0, 69),
            ("invalid_grant", refresh, "invalid_grant", 3600, 1,
             [token_failed % (r'token endpoint answered HTTP 400: invalid_grant: Token has been expired or revoked\.', "permanent")],
             1, 0, 69),
            ("invalid_client", credentials, "invalid_client", 3600, 1,
             [token_failed % (r'token endpoint answered HTTP 401: invalid_client: The client secret is wrong\.', "permanent")],
             1, 0, 69),
            ("the endpoint's 500", refresh, "server_error", 3600, 1,
             [token_failed % (r'token endpoint answered HTTP 500: server_error', "transient")], 1, 0, 75),
            ("an answer that is not JSON", refresh, "not_json", 3600, 1,
             [token_failed % (r'token endpoint answered HTTP 200, not JSON', "permanent")], 1, 0, 69),
            ("JSON without access_token", refresh, "no_token", 3600, 1,
             [token_failed % (r'token endpoint answered HTTP 200 without an access_token', "permanent")], 1, 0, 69),
            ("no answer", refresh, "silent", 3600, 1,
             [token_failed % (r'no answer from the token endpoint: [^"]*', "transient")], 1, 0, 75),
            ("the command fails", dict(command, oauth_token_command=commands["fails"]), "ok", 3600, 1,
             [token_failed % (r'oauth_token_command exited with 3: helper: no session', "permanent")], 0, 0, 69),
            ("the command hangs", dict(command, oauth_token_command=commands["hangs"]), "ok", 3600, 1,
             [token_failed % (r'oauth_token_command ran longer than 30 s; killed', "transient")], 0, 0, 75),
            ("the command prints nothing", dict(command, oauth_token_command=commands["silent"]), "ok", 3600, 1,
             [token_failed % (r'oauth_token_command printed no token', "permanent")], 0, 0, 69),
            ("the command prints 1 MiB", dict(command, oauth_token_command=commands["floods"]), "ok", 3600, 1,
             [token_failed % (r'oauth_token_command printed more than 64 KiB; killed', "permanent")], 0, 0, 69),
            ("the cache is written", dict(refresh, oauth_token_cache=driver.path(cache)), "ok", 3600, 1,
             [sent + r'auth=OAUTHBEARER token=refresh seconds='], 1, 1, 0),
            # The row before left the cache: a new process spends no refresh.
            ("the cache survives a restart", dict(refresh, oauth_token_cache=driver.path(cache)), "ok", 3600, 1,
             [sent + r'auth=OAUTHBEARER token=cached seconds='], 0, 1, 0),
            ("a token source without https", dict(refresh, oauth_token_url="http://127.0.0.1:1/token"), "ok",
             3600, 1, [r'failed mode=smtp .* step=settings reply="[^"]*: line \d+: oauth_token_url needs an https:// URL'],
             0, 0, 78),
            ("xoauth2 without a token source", dict(base, smtp_auth="xoauth2"), "ok", 3600, 1,
             [r'failed mode=smtp .* step=settings reply="[^"]*: smtp_auth asks for a token'], 0, 0, 78),
            # Not this user's DPAPI value, or (on Linux) no DPAPI at all: never the text as it stands.
            ("a dpapi: value that does not open", dict(refresh, oauth_refresh_token="dpapi:AAAA"), "ok", 3600, 1,
             [r'failed mode=smtp .* step=settings reply="[^"]*: line \d+: oauth_refresh_token dpapi: value'], 0, 0, 78),
        ]
        if args.wine and not args.hostile:
            # --protect's output, pasted into the settings file as an administrator would.
            def protect(secret):
                process = subprocess.run([*args.program, "--protect"], input=(secret + "\r\n").encode(),
                                         capture_output=True, timeout=120)
                sealed = process.stdout.decode().strip()
                run.check("--protect", process.returncode == 0 and sealed.startswith("dpapi:") and
                          secret not in sealed, (process.returncode, sealed, process.stderr))
                return sealed
            table.append(("secrets sealed with DPAPI",
                          dict(refresh, oauth_client_secret=protect(CLIENT_SECRET),
                               oauth_refresh_token=protect(REFRESH_TOKEN), smtp_auth="xoauth2"), "ok", 3600, 1,
                          [sent + r'auth=XOAUTH2 token=refresh seconds='], 1, 1, 0))
        if args.hostile:
            hostile(args, driver, run, endpoint, server, tokens_file, refresh, credentials, sent, token_failed)
            return run.finish()
        run_rows(run, driver, endpoint, server, tokens_file, table)
        # The SMTP server on ::1, the token endpoint where it is.
        if has_address("::1"):
            six = Aiosmtpd(args.source_dir, work, address="::1", options=[
                "--tls-cert", certs.good[0], "--tls-key", certs.good[1], "--require-starttls",
                "--oauth-tokens", tokens_file, "--oauth-user", USER])
            try:
                endpoint.reset()
                outcomes, text, code = driver.run(refresh, six.port, server="::1")
                run.check("::1", code == 0 and six.count() == 1 and len(outcomes) == 1 and
                          "auth=OAUTHBEARER token=refresh" in outcomes[0], "\n".join(outcomes) or text)
            finally:
                six.stop()
        with open(cache) as f:
            kept = f.read()
        if args.wine:  # sealed for the user by DPAPI
            run.check("the cache is sealed", kept.startswith("dpapi:") and REFRESH_TOKEN not in kept, kept[:80])
        else:
            mode_bits = stat.S_IMODE(os.stat(cache).st_mode)
            run.check("the cache is private", mode_bits == 0o600, "mode %s" % oct(mode_bits))
    finally:
        stop_all([server, endpoint], work)
    return run.finish()


if __name__ == "__main__":
    sys.exit(main())
