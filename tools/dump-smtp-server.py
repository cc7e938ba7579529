# SPDX-License-Identifier: MIT

"""A local SMTP server for the demo and the tests: aiosmtpd on 127.0.0.1,
bound to a free port that it writes to --port-file, storing every mail it
accepts byte for byte (the DATA content, unstuffed) as a file in --dir,
with the envelope in a second file beside it. With --refuse TEXT it refuses
every recipient whose address holds TEXT, as a server refuses an unknown
user; with --greylist TEXT it answers 451 to the first RCPT of each sender
and recipient whose address holds TEXT, and takes the next, as a
greylisting server does.

With --tls-cert and --tls-key it offers STARTTLS (--require-starttls: and
takes no mail without it), or with --implicit-tls speaks TLS from the first
byte; --tls-client-ca makes it want a client certificate under that CA
(over TLS 1.2, so that a client without one is turned away within the
handshake); --tls-weak lets it serve a certificate OpenSSL calls weak
(SHA-1 signed, a short key), as an old server does, and --tls-dhe PARAMS
makes it take no key exchange but DHE, over TLS 1.2, with those
Diffie-Hellman parameters. Every connection is written to the file
"connections" in --dir when it opens, once STARTTLS is done ("tls") and
again when it closes. With
--fail-mail TEXT it answers 451 to a MAIL whose address holds TEXT, with
--fail-dot TEXT 554 to the mail text of such a sender, and with
--close-every N it closes the connection after each N-th mail on it, as a
server that takes a few mails per connection does. With --auth USER:PASSWORD it takes mail only from that login, and only
over TLS; --auth-mechanisms limits what it offers; --auth-echo makes a
refusal repeat the AUTH data it got, as careless servers do; --record-logins
writes each login and password it is given to the file "logins" in --dir,
for tests that must see whose password reached which server. --size-limit makes it
announce and hold to a SIZE. With --oauth-tokens FILE it offers XOAUTH2 and
OAUTHBEARER and takes only a token that FILE lists as live ("TOKEN EXPIRY"
lines, EXPIRY in seconds since 1970) for the --oauth-user mailbox; any other
gets the mechanisms' error challenge and a 535; --oauth-challenge FILE
makes that challenge's JSON what FILE holds while it holds anything, as a
hostile server's would be."""
import argparse
import asyncio
import base64
import json
import time
import os
import logging
import signal
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class DumpHandler:
    def __init__(self, directory, refuse, greylist):
        self.directory = directory
        self.refuse = refuse
        self.greylist = greylist
        self.seen = set()
        self.count = 0
        self.fail_mail = ""
        self.fail_dot = ""
        self.close_every = 0

    def log_auth(self, line):
        with open(os.path.join(self.directory, "auth-log"), "a") as f:
            f.write(line + "\n")

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        # Every MAIL command taken, mail or not, for tests that must see
        # that none came.
        with open(os.path.join(self.directory, "mail-commands"), "a") as f:
            f.write("MAIL FROM:%s %s\n" % (address, " ".join(mail_options)))
        if self.fail_mail and self.fail_mail in address:
            return "451 4.3.0 <%s>: Sender held back, try again later" % address
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.refuse and self.refuse in address:
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        if self.greylist and self.greylist in address and (envelope.mail_from, address) not in self.seen:
            self.seen.add((envelope.mail_from, address))
            return "451 4.7.1 <%s>: Recipient address greylisted, try again later" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.fail_dot and self.fail_dot in envelope.mail_from:
            return "554 5.6.0 Message content refused"
        self.count += 1
        base = os.path.join(self.directory, "%05d" % self.count)
        with open(base + ".envelope", "w") as f:
            f.write("MAIL FROM:%s\n" % envelope.mail_from)
            for rcpt in envelope.rcpt_tos:
                f.write("RCPT TO:%s\n" % rcpt)
            for option in envelope.mail_options:
                f.write("MAIL OPTION:%s\n" % option)
            if getattr(session, "zel_user", None):
                f.write("AUTH USER:%s\n" % session.zel_user)
            if getattr(session, "zel_mechanism", None):
                f.write("AUTH MECHANISM:%s\n" % session.zel_mechanism)
            tls = server.transport.get_extra_info("ssl_object")
            if tls is not None:
                f.write("TLS:%s\n" % tls.version())
                f.write("TLS RESUMED:%s\n" % ("yes" if tls.session_reused else "no"))
        tmp = base + ".tmp"
        with open(tmp, "wb") as f:
            f.write(envelope.original_content)
        os.rename(tmp, base + ".eml")
        session.zel_mails = getattr(session, "zel_mails", 0) + 1
        if self.close_every and session.zel_mails % self.close_every == 0:
            # After the reply has gone out.
            asyncio.get_running_loop().call_soon(server.transport.close)
        return "250 OK"


class CountingSMTP(SMTP):
    """aiosmtpd's server, writing each connection down as it opens and
    closes (STARTTLS makes no new one)."""

    def __init__(self, directory, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.zel_directory = directory
        self.zel_peer = None

    def zel_note(self, what):
        with open(os.path.join(self.zel_directory, "connections"), "a") as f:
            f.write("%s %s\n" % (what, self.zel_peer))

    def connection_made(self, transport):
        first = self.zel_peer is None
        super().connection_made(transport)
        if first:
            self.zel_peer = "%s:%s" % transport.get_extra_info("peername")[:2]
            self.zel_note("open")
        else:
            self.zel_note("tls")  # STARTTLS done

    def connection_lost(self, error):
        super().connection_lost(error)
        self.zel_note("closed")


# aiosmtpd logs a warning about its own use of a field it deprecates, on every login.
logging.getLogger("mail.log").addFilter(lambda record: "login_data" not in record.getMessage())


def authenticator(login, echo, record=None):
    user, password = login.encode().split(b":", 1)

    def check(server, session, envelope, mechanism, data):
        if record is not None and isinstance(data, LoginPassword):
            # What a client sent, for tests that must see whose password came.
            record("%s %s %s" % (mechanism, data.login.decode(errors="replace"),
                                 data.password.decode(errors="replace")))
        if isinstance(data, LoginPassword) and data.login == user and data.password == password:
            session.zel_user = user.decode()
            return AuthResult(success=True)
        if echo and isinstance(data, LoginPassword):
            # The lines as the client sent them, encoded again.
            lines = ([b"\0" + data.login + b"\0" + data.password] if mechanism == "PLAIN"
                     else [data.login, data.password])
            sent = " ".join(base64.b64encode(l).decode() for l in lines)
            return AuthResult(success=False, handled=False,
                              message="535 5.7.8 AUTH %s %s rejected" % (mechanism, sent))
        return AuthResult(success=False, handled=False)
    return check


class OAuthHandler(DumpHandler):
    """XOAUTH2 and OAUTHBEARER as Google and Microsoft speak them: a token
    not live gets the JSON error challenge, the client's answer to it, then
    535 5.7.8."""

    def __init__(self, directory, refuse, greylist, tokens_file, user, challenge_file=None):
        super().__init__(directory, refuse, greylist)
        self.tokens_file = tokens_file
        self.user = user
        self.challenge_file = challenge_file

    def live(self, token):
        # Read again only when the file changed: a benchmark's server must
        # cost no more for a token than for a password.
        try:
            stamp = os.stat(self.tokens_file)
            if (stamp.st_mtime_ns, stamp.st_size) != getattr(self, "stamp", None):
                with open(self.tokens_file) as f:
                    self.entries = {e[0]: float(e[1]) for e in (line.split() for line in f) if len(e) == 2}
                self.stamp = (stamp.st_mtime_ns, stamp.st_size)
        except OSError:
            return False
        return self.entries.get(token, 0) > time.time()

    async def check(self, server, args, mechanism, parse):
        if len(args) < 2:
            return AuthResult(success=False, handled=False, message="501 5.5.2 initial response needed")
        try:
            user, token = parse(base64.b64decode(args[1], validate=True).decode())
        except (ValueError, UnicodeDecodeError):
            return AuthResult(success=False, handled=False, message="501 5.5.2 malformed")
        if user == self.user and self.live(token):
            server.session.zel_user, server.session.zel_mechanism = user, mechanism
            self.log_auth("%s ok" % mechanism)
            return AuthResult(success=True)
        error = json.dumps({"status": "401", "schemes": "bearer", "scope": "https://mail.google.com/"})
        if self.challenge_file:
            try:
                with open(self.challenge_file) as f:
                    error = f.read() or error
            except OSError:
                pass
        answer = await server.challenge_auth(error)
        expected = b"\x01" if mechanism == "OAUTHBEARER" else b""
        self.log_auth("%s refused answer=%s" % (mechanism, "right" if answer == expected else repr(answer)))
        return AuthResult(success=False, handled=False,
                          message="535 5.7.8 Username and Password not accepted")

    async def auth_XOAUTH2(self, server, args):
        def parse(text):
            fields = dict(f.split("=", 1) for f in text.split("\x01") if f)
            scheme, token = fields["auth"].split(" ", 1)
            if scheme != "Bearer" or not text.endswith("\x01\x01"):
                raise ValueError(text)
            return fields["user"], token
        return await self.check(server, args, "XOAUTH2", parse)

    async def auth_OAUTHBEARER(self, server, args):
        def parse(text):
            header, rest = text.split("\x01", 1)
            gs2 = header.split(",")
            if gs2[0] != "n" or not gs2[1].startswith("a=") or not rest.endswith("\x01\x01"):
                raise ValueError(text)
            fields = dict(f.split("=", 1) for f in rest.split("\x01") if f)
            if "host" not in fields or "port" not in fields:
                raise ValueError(text)
            scheme, token = fields["auth"].split(" ", 1)
            if scheme != "Bearer":
                raise ValueError(text)
            return gs2[1][2:].replace("=2C", ",").replace("=3D", "="), token
        return await self.check(server, args, "OAUTHBEARER", parse)


def smtp_options(args):
    options = dict(hostname="dump-smtp-server", decode_data=False, data_size_limit=args.size_limit)
    context = None
    if args.tls_cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        if args.tls_weak:
            context.set_ciphers("DEFAULT:@SECLEVEL=0")
        if args.tls_dhe:
            context.maximum_version = ssl.TLSVersion.TLSv1_2
            context.set_ciphers("DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:@SECLEVEL=0")
            context.load_dh_params(args.tls_dhe)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        if args.tls_client_ca:
            context.load_verify_locations(args.tls_client_ca)
            context.verify_mode = ssl.CERT_REQUIRED
            context.maximum_version = ssl.TLSVersion.TLSv1_2
        if not args.implicit_tls:
            options.update(tls_context=context, require_starttls=args.require_starttls)
    if args.auth or args.oauth_tokens:
        # Under implicit TLS the whole connection is TLS, which aiosmtpd's
        # own check (made for STARTTLS) cannot see.
        def record(line):
            os.makedirs(args.dir, exist_ok=True)
            with open(os.path.join(args.dir, "logins"), "a") as f:
                f.write(line + "\n")
        options.update(authenticator=authenticator(args.auth or "\0:\0", args.auth_echo,
                                                   record if args.record_logins else None), auth_required=True,
                       auth_require_tls=not args.implicit_tls)
        known = ("PLAIN", "LOGIN") + (("XOAUTH2", "OAUTHBEARER") if args.oauth_tokens else ())
        offered = args.auth_mechanisms.split(",") if args.auth_mechanisms else known
        # A server with OAuth alone offers no password mechanism.
        if args.oauth_tokens and not args.auth and not args.auth_mechanisms:
            offered = ("XOAUTH2", "OAUTHBEARER")
        options["auth_exclude_mechanism"] = [m for m in known if m not in offered]
    return options, (context if args.implicit_tls else None)


async def serve(args):
    loop = asyncio.get_running_loop()
    handler = (OAuthHandler(args.dir, args.refuse, args.greylist, args.oauth_tokens, args.oauth_user,
                            args.oauth_challenge)
               if args.oauth_tokens else DumpHandler(args.dir, args.refuse, args.greylist))
    handler.fail_mail, handler.fail_dot, handler.close_every = args.fail_mail, args.fail_dot, args.close_every
    options, listener_tls = smtp_options(args)
    # The server is made here rather than by aiosmtpd's Controller, which
    # cannot bind port 0 (it connects to the port it was given to see that
    # the server is up). A fixed hostname keeps aiosmtpd from looking the
    # machine's name up in the DNS.
    server = await loop.create_server(
        lambda: CountingSMTP(args.dir, handler, loop=loop, **options), host=args.host, port=0, ssl=listener_tls)
    port = server.sockets[0].getsockname()[1]
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(args.port_file + ".tmp", args.port_file)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    server.close()
    await server.wait_closed()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--refuse", default="")
    parser.add_argument("--greylist", default="")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--tls-client-ca")
    parser.add_argument("--tls-weak", action="store_true")
    parser.add_argument("--tls-dhe", metavar="PARAMS")
    parser.add_argument("--require-starttls", action="store_true")
    parser.add_argument("--implicit-tls", action="store_true")
    parser.add_argument("--auth", metavar="USER:PASSWORD")
    parser.add_argument("--auth-mechanisms", metavar="PLAIN,LOGIN")
    parser.add_argument("--auth-echo", action="store_true")
    parser.add_argument("--record-logins", action="store_true")
    parser.add_argument("--size-limit", type=int)
    parser.add_argument("--oauth-tokens", metavar="FILE")
    parser.add_argument("--oauth-user", metavar="MAILBOX")
    parser.add_argument("--oauth-challenge", metavar="FILE")
    parser.add_argument("--fail-mail", default="")
    parser.add_argument("--fail-dot", default="")
    parser.add_argument("--close-every", type=int, default=0)
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
