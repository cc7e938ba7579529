# SPDX-License-Identifier: MIT
"""An OAuth 2.0 token endpoint over HTTPS on 127.0.0.1 (http.server with
ssl), in the driver's own process: the refresh-token and client-credentials
grants with short-lived tokens, and each error a real endpoint gives. Every
token it issues is written to `tokens_file` with its expiry, where the test
SMTP server (tools/dump-smtp-server.py --oauth-tokens) looks it up.

The "strict" mode rotates refresh tokens as a rotation-enforcing provider
does: a refresh token spent twice revokes every token of its line (the
refresh tokens and the access tokens issued), and it keeps count of how
many requests it was answering at once."""
import http.server
import json
import secrets
import ssl
import threading
import time
import urllib.parse

CLIENT_ID, CLIENT_SECRET, REFRESH_TOKEN = "zel-client", "Vk8~q2Zt-xW9", "refresh-0"

# What the endpoint answers, by mode: "ok" (a token), "rotate" (a token and a
# new refresh token each time), "strict" (rotate, and revoke all on reuse),
# "unlisted" (a token the SMTP server refuses), "silent" (nothing, until the
# end), "drip" (a 200 whose body comes a byte a second, until the end),
# "custom" (what reset's `custom` makes of the form and the request's bytes,
# as (status, body)), or one of these errors.
ERRORS = {
    "invalid_grant": (400, {"error": "invalid_grant", "error_description": "Token has been expired or revoked."}),
    "invalid_client": (401, {"error": "invalid_client", "error_description": "The client secret is wrong."}),
    "server_error": (500, {"error": "server_error"}),
    "not_json": (200, "<html>Sign in</html>"),
    "no_token": (200, {"token_type": "Bearer", "expires_in": 3600}),
}


class TokenEndpoint:
    def __init__(self, cert, tokens_file):
        self.tokens_file = tokens_file
        self.mode = "ok"
        self.expires_in = 3600
        self.requests = []  # each request's form, as parsed
        self.refresh_tokens = {REFRESH_TOKEN}
        self.spent, self.issued, self.revoked = set(), [], False
        self.custom, self.token_type, self.access_token = None, "Bearer", None
        self.active = self.most_active = 0
        self.lock = threading.Lock()
        self.release = threading.Event()  # ends the "silent" mode's waits
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                with endpoint.lock:
                    endpoint.active += 1
                    endpoint.most_active = max(endpoint.most_active, endpoint.active)
                try:
                    self.answer()
                finally:
                    with endpoint.lock:
                        endpoint.active -= 1

            def answer(self):
                length = int(self.headers.get("Content-Length", "0"))
                raw = self.rfile.read(length).decode()
                form = {k: v[0] for k, v in urllib.parse.parse_qs(raw).items()}
                status, body = endpoint.answer(form, self.path, raw)
                if status is None:
                    endpoint.release.wait(120)
                    return
                if status == "drip":
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", "1000")
                    self.end_headers()
                    self.wfile.flush()
                    for _ in range(120):
                        if endpoint.release.wait(1):
                            return
                        self.wfile.write(b" ")
                        self.wfile.flush()
                    return
                if endpoint.mode == "strict":
                    # A slow endpoint: the window in which a second
                    # process's refresh would overlap this one.
                    time.sleep(0.05)
                data = (body if isinstance(body, str) else json.dumps(body)).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(*cert)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.url = "https://127.0.0.1:%d/token" % self.port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def answer(self, form, path, raw):
        with self.lock:
            self.requests.append(form)
            if path != "/token":
                return 404, {"error": "not_found"}
            if self.mode == "silent":
                return None, None
            if self.mode == "drip":
                return "drip", None
            if self.mode == "custom":
                return self.custom(form, raw)
            if self.mode in ERRORS:
                return ERRORS[self.mode]
            if form.get("client_id") != CLIENT_ID:
                return ERRORS["invalid_client"]
            grant = form.get("grant_type")
            reply = {"token_type": self.token_type} if self.token_type is not None else {}
            if self.expires_in is not None:
                reply["expires_in"] = self.expires_in
            if grant == "refresh_token":
                used = form.get("refresh_token")
                if self.mode == "strict" and used in self.spent:
                    self.revoke()
                if used not in self.refresh_tokens:
                    return ERRORS["invalid_grant"]
                if self.mode in ("rotate", "strict"):
                    # The old one is spent, as Microsoft's are.
                    self.spent.add(used)
                    self.refresh_tokens = {"refresh-%d" % len(self.requests)}
                    reply["refresh_token"] = next(iter(self.refresh_tokens))
            elif grant == "client_credentials":
                if form.get("client_secret") != CLIENT_SECRET:
                    return ERRORS["invalid_client"]
            else:
                return 400, {"error": "unsupported_grant_type"}
            token = "tok-" + secrets.token_urlsafe(24)
            # The SMTP server's idea of its life: a day for an odd expires_in.
            life = self.expires_in if isinstance(self.expires_in, (int, float)) and 0 < self.expires_in < 1e6 \
                else 86400
            # "unlisted": a token the SMTP server will not take. It holds the
            # first letters of the Base64 of the server's error challenge
            # ('{"status"'), as a random token now and then does, and the
            # challenge must still reach the log.
            if self.mode == "unlisted":
                token = "tok-eyJzdGF0" + secrets.token_urlsafe(24)
            with open(self.tokens_file, "a") as f:
                f.write("%s %f\n" % (token, time.time() + life if self.mode != "unlisted" else 0))
            self.issued.append(token)
            reply["access_token"] = token if self.access_token is None else self.access_token
            return 200, reply

    def revoke(self):
        """Every token of the line, as a provider that saw a refresh token
        spent twice does."""
        self.revoked, self.refresh_tokens = True, set()
        with open(self.tokens_file, "a") as f:
            f.writelines("%s 0\n" % t for t in self.issued)

    def reset(self, mode="ok", expires_in=3600, custom=None, token_type="Bearer", access_token=None):
        """`expires_in` and `token_type` as the answers give them (None: left
        out); `access_token` in place of the one issued."""
        with self.lock:
            self.mode, self.expires_in, self.requests = mode, expires_in, []
            self.custom, self.token_type, self.access_token = custom, token_type, access_token
            self.refresh_tokens = {REFRESH_TOKEN}
            self.spent, self.issued, self.revoked = set(), [], False
            self.most_active = 0

    def count(self):
        with self.lock:
            return len(self.requests)

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()
