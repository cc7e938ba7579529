# SPDX-License-Identifier: MIT
"""An OAuth 2.0 token endpoint over HTTPS on 127.0.0.1 (http.server with
ssl), in the driver's own process: the refresh-token and client-credentials
grants with short-lived tokens, and each error a real endpoint gives. Every
token it issues is written to `tokens_file` with its expiry, where the test
SMTP server (tools/dump-smtp-server.py --oauth-tokens) looks it up."""
import http.server
import json
import secrets
import ssl
import threading
import time
import urllib.parse

CLIENT_ID, CLIENT_SECRET, REFRESH_TOKEN = "zel-client", "client-s3cret", "refresh-0"

# What the endpoint answers, by mode: "ok" (a token), "rotate" (a token and a
# new refresh token each time), "unlisted" (a token the SMTP server refuses),
# "silent" (nothing, until the end), or one of these errors.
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
        self.lock = threading.Lock()
        self.release = threading.Event()  # ends the "silent" mode's waits
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                form = {k: v[0] for k, v in urllib.parse.parse_qs(self.rfile.read(length).decode()).items()}
                status, body = endpoint.answer(form, self.path)
                if status is None:
                    endpoint.release.wait(120)
                    return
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

    def answer(self, form, path):
        with self.lock:
            self.requests.append(form)
            if path != "/token":
                return 404, {"error": "not_found"}
            if self.mode == "silent":
                return None, None
            if self.mode in ERRORS:
                return ERRORS[self.mode]
            if form.get("client_id") != CLIENT_ID:
                return ERRORS["invalid_client"]
            grant = form.get("grant_type")
            reply = {"token_type": "Bearer", "expires_in": self.expires_in}
            if grant == "refresh_token":
                if form.get("refresh_token") not in self.refresh_tokens:
                    return ERRORS["invalid_grant"]
                if self.mode == "rotate":
                    # The old one is spent, as Microsoft's are.
                    self.refresh_tokens = {"refresh-%d" % len(self.requests)}
                    reply["refresh_token"] = next(iter(self.refresh_tokens))
            elif grant == "client_credentials":
                if form.get("client_secret") != CLIENT_SECRET:
                    return ERRORS["invalid_client"]
            else:
                return 400, {"error": "unsupported_grant_type"}
            token = "tok-" + secrets.token_urlsafe(24)
            # "unlisted": a token the SMTP server will not take. It holds the
            # first letters of the Base64 of the server's error challenge
            # ('{"status"'), as a random token now and then does, and the
            # challenge must still reach the log.
            if self.mode == "unlisted":
                token = "tok-eyJzdGF0" + secrets.token_urlsafe(24)
            with open(self.tokens_file, "a") as f:
                f.write("%s %f\n" % (token, time.time() + self.expires_in if self.mode != "unlisted" else 0))
            reply["access_token"] = token
            return 200, reply

    def reset(self, mode="ok", expires_in=3600):
        with self.lock:
            self.mode, self.expires_in, self.requests = mode, expires_in, []
            self.refresh_tokens = {REFRESH_TOKEN}

    def count(self):
        with self.lock:
            return len(self.requests)

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()
