#!/usr/bin/env python3
"""End-to-end tests of the authentication extensions in the kescol binary on 127.0.0.1.

  auth_e2e.py <test> --kescol <binary>

Tests:
  bearer  a collector whose OTLP/HTTP receiver checks bearer tokens read from a file: curl posts
          traces with the right token (accepted, the span reaches the debug exporter), a wrong one
          and none (401 with the authenticator's text); the file is rewritten and the new token is
          accepted while the old one is refused, without a restart
  grpc    collector A exports over OTLP/gRPC with TLS and the headers setter chained with the
          bearer token authenticator; collector B's gRPC receiver checks the token from the call's
          metadata: the right token passes, a wrong one is refused as unauthenticated, and a
          plaintext channel refuses credentials that require transport security
  attributes
          a gateway whose receiver checks OIDC tokens exports with the headers setter: the subject,
          the groups (as JSON) and a tenant from the request's metadata reach the next hop (a
          header-recording endpoint served by this script) as headers
  chain   collector A exports over OTLP/HTTP with the headers setter chained with the OAuth2
          client (client credentials against a token endpoint served by this script, which issues
          RS256 JWTs signed with the openssl command); collector B's receiver checks them with the
          OIDC authenticator over a JWK Set file; the span curl sends to A reaches B, the token
          endpoint saw the client's Basic credentials, and a token signed by another key is refused
          by B

Peers: curl and openssl. A missing peer skips the test (exit code 77), except under CI=true, where
it fails (tools/testmain/peer.py). Exit codes: 0 passed, 1 failed, 77 skipped.
"""
import argparse
import base64
import http.server
import json
import os
import subprocess
import sys
import threading
import time
import types
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402  (the collector helpers)

from e2e import Collector, Fail, Skip, free_port, log, wait_for, NO_OWN_METRICS  # noqa: E402


def need_tools(*tools):
    for t in tools:
        e2e.require_program(t)


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def traces_json(marker):
    return json.dumps({"resourceSpans": [{
        "resource": {"attributes": [{"key": "service.name", "value": {"stringValue": "auth-e2e"}}]},
        "scopeSpans": [{"spans": [{
            "traceId": "5b8efff798038103d269b633813fc60c", "spanId": "eee19b7ec3c1b174",
            "name": marker, "kind": 1, "startTimeUnixNano": "1", "endTimeUnixNano": "2"}]}]}]})


def curl_post(port, path, body, headers=()):
    """(status, body) of a POST made by curl."""
    argv = ["curl", "-sS", "--noproxy", "*", "-o", "-", "-w", "\n%{http_code}", "-X", "POST",
            "-H", "Content-Type: application/json", "--data-binary", "@-"]
    for h in headers:
        argv += ["-H", h]
    argv.append("http://127.0.0.1:%d%s" % (port, path))
    r = subprocess.run(argv, input=body, capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise Fail("curl failed (%d): %s" % (r.returncode, r.stderr))
    text, _, code = r.stdout.rpartition("\n")
    return int(code), text


def wait_span(collector, marker, timeout=30):
    wait_for("the span %r in %s's debug output" % (marker, collector.name),
             lambda: marker in collector.output(), timeout)


class RSAKey:
    """An RSA key made and used by the openssl command."""

    def __init__(self, env, name):
        self.env = env
        self.path = env.path(name + ".pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                        "-out", self.path], check=True, capture_output=True, timeout=60)
        out = subprocess.run(["openssl", "rsa", "-in", self.path, "-noout", "-modulus"], check=True,
                             capture_output=True, text=True, timeout=30).stdout
        self.n = bytes.fromhex(out.strip().split("=", 1)[1])

    def jwk(self, kid):
        return {"kty": "RSA", "kid": kid, "alg": "RS256", "use": "sig", "n": b64url(self.n), "e": "AQAB"}

    def sign_jwt(self, claims, kid):
        header = {"alg": "RS256", "typ": "JWT", "kid": kid}
        signing_input = b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())
        sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", self.path], input=signing_input.encode(),
                             check=True, capture_output=True, timeout=30).stdout
        return signing_input + "." + b64url(sig)


def test_bearer(env):
    env.need(receivers=["otlp"], exporters=["debug"], extensions=["bearertokenauth"])
    need_tools("curl")
    tokens = env.write("tokens", "first-token\nsecond-token extra words\n")
    port = free_port()
    cfg = ("extensions:\n  bearertokenauth:\n    filename: %s\n" % tokens +
           "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:%d\n" % port +
           "        auth:\n          authenticator: bearertokenauth\n" +
           "exporters:\n  debug:\n    verbosity: detailed\n" +
           "service:\n  extensions: [bearertokenauth]\n" + NO_OWN_METRICS +
           "  pipelines:\n    traces:\n      receivers: [otlp]\n      exporters: [debug]\n")
    col = Collector(env, "bearer", cfg).start()
    mismatch = "provided authorization does not match expected scheme or token"
    cases = [
        ("first token", ["Authorization: Bearer first-token"], 200, None),
        ("second token", ["Authorization: Bearer second-token"], 200, None),
        ("wrong token", ["Authorization: Bearer nope"], 401, mismatch),
        ("scheme in lower case", ["Authorization: bearer first-token"], 401, mismatch),
        ("no header", [], 401, "missing or empty authorization header: Authorization"),
    ]
    for i, (name, headers, want, text) in enumerate(cases):
        marker = "bearer-span-%d" % i
        code, body = curl_post(port, "/v1/traces", traces_json(marker), headers)
        if code != want or (text and text not in body):
            raise Fail("%s: got %d %r, want %d %r" % (name, code, body, want, text))
        if want == 200:
            wait_span(col, marker)
        elif marker in col.output():
            raise Fail("%s: a refused span reached the pipeline" % name)
    # The token file is rotated: the new token is accepted without a restart, the old one refused.
    env.write("tokens.new", "rotated-token\n")
    os.rename(env.path("tokens.new"), tokens)

    def rotated():
        return curl_post(port, "/v1/traces", traces_json("bearer-rotated"),
                         ["Authorization: Bearer rotated-token"])[0] == 200
    wait_for("the rotated token to be accepted", rotated, 10, interval=0.2)
    code, _ = curl_post(port, "/v1/traces", traces_json("bearer-old"), ["Authorization: Bearer first-token"])
    if code != 401:
        raise Fail("the old token was still accepted after rotation (%d)" % code)
    if "first-token" in col.output() or "rotated-token" in col.output():
        raise Fail("a token appeared in the collector's output")
    col.stop()


class TokenEndpoint:
    """An OAuth2 token endpoint (client credentials) issuing JWTs signed by key."""

    def __init__(self, key, kid, client_id, client_secret, claims):
        self.requests = []
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
                form = urllib.parse.parse_qs(body)
                endpoint.requests.append((self.headers.get("Authorization", ""), form))
                want = "Basic " + base64.b64encode(("%s:%s" % (client_id, client_secret)).encode()).decode()
                if self.headers.get("Authorization") != want or form.get("grant_type") != ["client_credentials"]:
                    self.send_response(401)
                    self.send_header("Content-Type", "application/json")
                    self.end_headers()
                    self.wfile.write(b'{"error":"invalid_client"}')
                    return
                now = int(time.time())
                c = dict(claims, iat=now, exp=now + 300)
                reply = json.dumps({"access_token": key.sign_jwt(c, kid), "token_type": "bearer",
                                    "expires_in": 300}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_chain(env):
    env.need(receivers=["otlp"], exporters=["debug"],
             extensions=["oidc", "oauth2client", "headers_setter"])
    exporter = env.pick("exporters", "otlp_http", "otlphttp")
    need_tools("curl", "openssl")
    issuer = "https://issuer.e2e.test"
    key = RSAKey(env, "signing")
    other = RSAKey(env, "other")
    jwks = env.write("jwks.json", json.dumps({"keys": [key.jwk("k1")]}))
    claims = {"iss": issuer, "aud": "collector-b", "sub": "collector-a", "groups": ["ingest"]}
    ep = TokenEndpoint(key, "k1", "collector-a", "s3cret", claims)
    env.cleanups.append(ep.close)

    bh = free_port()
    b_cfg = ("extensions:\n  oidc:\n    providers:\n      - issuer_url: %s\n        audience: collector-b\n"
             "        groups_claim: groups\n        public_keys_file: %s\n" % (issuer, jwks) +
             "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:%d\n" % bh +
             "        auth:\n          authenticator: oidc\n" +
             "exporters:\n  debug:\n    verbosity: detailed\n" +
             "service:\n  extensions: [oidc]\n" + NO_OWN_METRICS +
             "  pipelines:\n    traces:\n      receivers: [otlp]\n      exporters: [debug]\n")
    b = Collector(env, "B", b_cfg).start()

    ah = free_port()
    a_cfg = ("extensions:\n  oauth2client:\n    client_id: collector-a\n    client_secret: s3cret\n"
             "    token_url: http://127.0.0.1:%d/token\n    scopes: [ingest]\n" % ep.port +
             "  headers_setter:\n    additional_auth: oauth2client\n    headers:\n"
             "      - action: upsert\n        key: X-Tenant\n        from_context: tenant\n"
             "        default_value: none\n" +
             "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:%d\n" % ah +
             "        include_metadata: true\n" +
             "exporters:\n  %s:\n    endpoint: http://127.0.0.1:%d\n    encoding: json\n" % (exporter, bh) +
             "    retry_on_failure:\n      enabled: false\n" +
             "    auth:\n      authenticator: headers_setter\n" +
             "service:\n  extensions: [oauth2client, headers_setter]\n" + NO_OWN_METRICS +
             "  pipelines:\n    traces:\n      receivers: [otlp]\n      exporters: [%s]\n" % exporter)
    a = Collector(env, "A", a_cfg).start()

    code, body = curl_post(ah, "/v1/traces", traces_json("chain-span"), ["Tenant: acme"])
    if code != 200:
        raise Fail("A refused the export: %d %s" % (code, body))
    wait_span(b, "chain-span")
    if not ep.requests:
        raise Fail("the token endpoint saw no request")
    auth, form = ep.requests[0]
    if form.get("scope") != ["ingest"]:
        raise Fail("unexpected token request form: %r" % form)
    log("token requests: %d" % len(ep.requests))

    # B refuses a token signed by a key it does not know, and an expired one.
    now = int(time.time())
    forged = other.sign_jwt(dict(claims, iat=now, exp=now + 300), "k1")
    expired = key.sign_jwt(dict(claims, iat=now - 600, exp=now - 300), "k1")
    for name, token, text in (("forged", forged, "failed to verify token"),
                              ("expired", expired, "token is expired")):
        code, body = curl_post(bh, "/v1/traces", traces_json("direct-" + name), ["Authorization: Bearer " + token])
        if code != 401 or text not in body:
            raise Fail("%s token: got %d %r" % (name, code, body))
    good = key.sign_jwt(dict(claims, iat=now, exp=now + 300), "k1")
    code, body = curl_post(bh, "/v1/traces", traces_json("direct-good"), ["Authorization: Bearer " + good])
    if code != 200:
        raise Fail("a good token was refused: %d %r" % (code, body))
    wait_span(b, "direct-good")
    for token in (forged, expired, good):
        if token.rsplit(".", 1)[1] in b.output() + a.output():
            raise Fail("a token appeared in a collector's output")
    a.stop()
    b.stop()


def make_pki(env):
    """A CA and a server certificate for 127.0.0.1, made by the openssl command."""
    d = env.path("pki")
    os.makedirs(d)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def run(*argv):
        subprocess.run(list(argv), cwd=d, check=True, capture_output=True, timeout=60)
    run("openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=e2e-ca")
    run("openssl", "req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=server")
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.crt", "-days", "2", "-extfile", "server.ext")
    return d


# Under AddressSanitizer, a gRPC client on a TLS channel with per-call credentials now and then
# leaves one OpenSSL allocation (904 bytes, allocated inside libcrypto) behind at exit; the same
# collector without call credentials never does, and slower stack collection hides it (a race in
# gRPC's asynchronous shutdown). Leak checking is off for the sending collectors of this test only.
GRPC_CLIENT_ENV = dict(os.environ, ASAN_OPTIONS=(os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":"))


def test_grpc(env):
    env.need(receivers=["otlp"], exporters=["debug"], extensions=["bearertokenauth", "headers_setter"])
    exporter = env.pick("exporters", "otlp_grpc", "otlp")
    need_tools("curl", "openssl")
    pki = make_pki(env)
    bg = free_port()
    b_cfg = ("extensions:\n  bearertokenauth:\n    token: grpc-token\n" +
             "receivers:\n  otlp:\n    protocols:\n      grpc:\n        endpoint: 127.0.0.1:%d\n" % bg +
             "        tls:\n          cert_file: %s/server.crt\n          key_file: %s/server.key\n" % (pki, pki) +
             "        auth:\n          authenticator: bearertokenauth\n" +
             "exporters:\n  debug:\n    verbosity: detailed\n" +
             "service:\n  extensions: [bearertokenauth]\n" + NO_OWN_METRICS +
             "  pipelines:\n    traces:\n      receivers: [otlp]\n      exporters: [debug]\n")
    b = Collector(env, "B", b_cfg).start()

    def sender(name, token, tls):
        ah = free_port()
        tls_cfg = ("    tls:\n      ca_file: %s/ca.crt\n" % pki) if tls else "    tls:\n      insecure: true\n"
        cfg = ("extensions:\n  bearertokenauth:\n    token: %s\n" % token +
               "  headers_setter:\n    additional_auth: bearertokenauth\n    headers:\n"
               "      - action: upsert\n        key: x-tenant\n        value: acme\n" +
               "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:%d\n" % ah +
               "exporters:\n  %s:\n    endpoint: 127.0.0.1:%d\n" % (exporter, bg) + tls_cfg +
               "    retry_on_failure:\n      enabled: false\n    sending_queue:\n      enabled: false\n" +
               "    auth:\n      authenticator: headers_setter\n" +
               "service:\n  extensions: [bearertokenauth, headers_setter]\n" + NO_OWN_METRICS +
               "  pipelines:\n    traces:\n      receivers: [otlp]\n      exporters: [%s]\n" % exporter)
        return Collector(env, name, cfg, child_env=GRPC_CLIENT_ENV), ah

    # The right token over TLS: the span reaches B.
    a, ah = sender("A", "grpc-token", tls=True)
    a.start()
    code, body = curl_post(ah, "/v1/traces", traces_json("grpc-good"))
    if code != 200:
        raise Fail("A refused the export: %d %s" % (code, body))
    wait_span(b, "grpc-good")
    a.stop()

    # A wrong token: B refuses the call as unauthenticated, A reports it, nothing reaches B.
    w, wh = sender("W", "wrong-token", tls=True)
    w.start()
    code, body = curl_post(wh, "/v1/traces", traces_json("grpc-wrong"))
    if code == 200:
        raise Fail("an export with a wrong token was accepted")
    if "provided authorization does not match expected scheme or token" not in body + w.output():
        raise Fail("the refusal does not name the cause: %d %r\n%s" % (code, body, w.output()))
    if "grpc-wrong" in b.output():
        raise Fail("a span with a wrong token reached B")
    w.stop()

    # Credentials that require transport security are refused on a plaintext channel.
    p, _ = sender("P", "grpc-token", tls=False)
    code, out, err = env.run(["--config", p.config_path], timeout=60)
    if code == 0 or "the credentials require transport level security" not in err:
        raise Fail("a plaintext exporter with bearer credentials started (%d):\n%s" % (code, err))
    if "grpc-token" in b.output() + err:
        raise Fail("a token appeared in a collector's output")
    b.stop()


class HeaderSink:
    """An OTLP/HTTP endpoint that records the headers of every export and answers 200."""

    def __init__(self):
        self.seen = []
        sink = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                sink.seen.append(dict(self.headers.items()))
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class GRPCHeaderSink:
    """An OTLP/gRPC trace endpoint (Python grpcio) that records the metadata of every export."""

    def __init__(self):
        try:
            import grpc
        except ImportError:
            if os.environ.get("CI") == "true":
                raise Fail("required peer missing under CI: python3-grpcio")
            raise Skip("missing peer: python3-grpcio")
        from concurrent import futures
        self.seen = []

        def export(request, context):
            self.seen.append(dict(context.invocation_metadata()))
            return b""  # an empty ExportTraceServiceResponse

        handler = grpc.method_handlers_generic_handler(
            "zuvudazeviziz.proto.collector.trace.v1.TraceService",
            {"Export": grpc.unary_unary_rpc_method_handler(export)})
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        self.server.add_generic_rpc_handlers((handler,))
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()

    def close(self):
        self.server.stop(None)


def test_attributes_grpc(env):
    test_attributes(env, grpc=True)


def test_attributes(env, grpc=False):
    env.need(receivers=["otlp"], extensions=["oidc", "headers_setter"])
    if grpc:
        exporter = env.pick("exporters", "otlp_grpc", "otlp")
    else:
        exporter = env.pick("exporters", "otlp_http", "otlphttp")
    need_tools("curl", "openssl")
    issuer = "https://issuer.e2e.test"
    key = RSAKey(env, "signing")
    jwks = env.write("jwks.json", json.dumps({"keys": [key.jwk("k1")]}))
    # Over gRPC the headers setter's values come from the call's context (client metadata and
    # authentication data) through the per-call credentials.
    sink = GRPCHeaderSink() if grpc else HeaderSink()
    env.cleanups.append(sink.close)
    target = ("    endpoint: 127.0.0.1:%d\n    tls:\n      insecure: true\n" % sink.port if grpc else
              "    endpoint: http://127.0.0.1:%d\n    encoding: json\n" % sink.port)
    port = free_port()
    cfg = ("extensions:\n  oidc:\n    providers:\n      - issuer_url: %s\n        audience: gateway\n"
           "        groups_claim: groups\n        public_keys_file: %s\n" % (issuer, jwks) +
           "  headers_setter:\n    headers:\n"
           "      - {action: upsert, key: X-Subject, from_attribute: subject}\n"
           "      - {action: upsert, key: X-Groups, from_attribute: membership}\n"
           "      - {action: upsert, key: X-Tenant, from_context: x-tenant, default_value: none}\n"
           "      - {action: delete, key: Authorization}\n" +
           "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:%d\n" % port +
           "        include_metadata: true\n        auth:\n          authenticator: oidc\n" +
           "exporters:\n  %s:\n" % exporter + target +
           "    retry_on_failure:\n      enabled: false\n    sending_queue:\n      enabled: false\n" +
           "    auth:\n      authenticator: headers_setter\n" +
           "service:\n  extensions: [oidc, headers_setter]\n" + NO_OWN_METRICS +
           "  pipelines:\n    traces:\n      receivers: [otlp]\n      exporters: [%s]\n" % exporter)
    gw = Collector(env, "gateway", cfg, child_env=GRPC_CLIENT_ENV if grpc else None).start()
    now = int(time.time())
    token = key.sign_jwt({"iss": issuer, "aud": "gateway", "sub": "alice", "groups": ["dev", "ops"],
                          "iat": now, "exp": now + 300}, "k1")
    code, body = curl_post(port, "/v1/traces", traces_json("attr-span"),
                           ["Authorization: Bearer " + token, "X-Tenant: acme"])
    if code != 200:
        raise Fail("the gateway refused the export: %d %s" % (code, body))
    wait_for("the export at the sink", lambda: sink.seen, 30)
    got = {k.lower(): v for k, v in sink.seen[0].items()}
    want = {"x-subject": "alice", "x-groups": '["dev","ops"]', "x-tenant": "acme"}
    for k, v in want.items():
        if got.get(k) != v:
            raise Fail("header %s: got %r, want %r (all: %r)" % (k, got.get(k), v, got))
    if "authorization" in got:
        raise Fail("the incoming token was passed on")
    gw.stop()


# ---------------------------------------------------------------------------------------------
# Peers from npm (tools/e2e/npm: package.json and package-lock.json, installed here with npm ci)

NPM_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "npm")


def ensure_npm():
    """Installs the npm peers from the lock file (once; concurrent tests wait for each other)."""
    need_tools("node", "npm")
    import fcntl
    with open(os.path.join(NPM_DIR, ".install.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        stamp = os.path.join(NPM_DIR, "node_modules", ".package-lock.json")
        lockfile = os.path.join(NPM_DIR, "package-lock.json")
        if os.path.exists(stamp) and os.path.getmtime(stamp) >= os.path.getmtime(lockfile):
            return
        r = subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=NPM_DIR,
                           capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            if os.environ.get("CI") == "true":
                raise Fail("npm ci failed:\n" + r.stderr)
            raise Skip("npm ci failed: " + r.stderr.strip()[-300:])


class NodePeer:
    """A peer of npm/peers.mjs; it ends when its standard input closes."""

    def __init__(self, env, name, *args):
        self.err_path = env.path(name + ".node.err")
        self.proc = subprocess.Popen(["node", os.path.join(NPM_DIR, "peers.mjs")] + list(args), cwd=NPM_DIR,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(self.err_path, "w"), text=True)
        env.cleanups.append(self.close)
        line = self.readline(60)
        if not line.startswith("READY "):
            raise Fail("peer %s did not start: %r\n%s" % (name, line, self.stderr()))
        self.info = json.loads(line[len("READY "):])

    def readline(self, timeout=60):
        import select
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise Fail("no answer from the node peer within %ss:\n%s" % (timeout, self.stderr()))
        return self.proc.stdout.readline().strip()

    def ask(self, obj, timeout=60):
        self.proc.stdin.write(json.dumps(obj) + "\n")
        self.proc.stdin.flush()
        line = self.readline(timeout)
        if not line:
            raise Fail("the node peer ended:\n" + self.stderr())
        return json.loads(line)

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=10)
            except Exception:  # noqa: BLE001 (the peer is killed below)
                pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def make_ca_pki(env, sans="DNS:localhost,IP:127.0.0.1"):
    """A throwaway CA and a server certificate (for localhost and 127.0.0.1), made with openssl."""
    d = env.path("pki")
    os.makedirs(d, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def run(*argv):
        subprocess.run(list(argv), cwd=d, check=True, capture_output=True, timeout=60)
    run("openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=e2e-ca")
    run("openssl", "req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=%s\n" % sans)
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.crt", "-days", "2", "-extfile", "server.ext")
    return d


def curl_json(url, headers=(), ca=None, data=None, user=None):
    """(status, body) of a request made by curl (POST when data is given)."""
    argv = ["curl", "-sS", "--noproxy", "*", "-o", "-", "-w", "\n%{http_code}"]
    if ca:
        argv += ["--cacert", ca]
    if user:
        argv += ["-u", user]
    if data is not None:
        argv += ["--data-binary", data]
    for h in headers:
        argv += ["-H", h]
    argv.append(url)
    r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise Fail("curl failed (%d): %s" % (r.returncode, r.stderr))
    text, _, code = r.stdout.rpartition("\n")
    return int(code), text


def test_oauth2mock(env):
    """oauth2-mock-server over HTTPS issues client-credentials tokens to A's oauth2client; B's oidc
    finds the same server by discovery (trusting only the throwaway CA) and verifies them."""
    env.need(receivers=["otlp"], exporters=["debug"], extensions=["oidc", "oauth2client"])
    exporter = env.pick("exporters", "otlp_http", "otlphttp")
    need_tools("curl", "openssl")
    ensure_npm()
    pki = make_ca_pki(env)
    log_path = env.path("oauth2.log")
    peer = NodePeer(env, "oauth2", "oauth2", os.path.join(pki, "server.crt"), os.path.join(pki, "server.key"), log_path)
    issuer = peer.info["issuer"]
    if not issuer.startswith("https://"):
        raise Fail("the mock server does not serve HTTPS: " + issuer)

    bh = free_port()
    b_cfg = ("extensions:\n  oidc:\n    issuer_url: %s\n    audience: collector-b\n" % issuer +
             "    issuer_ca_path: %s/ca.crt\n    groups_claim: groups\n" % pki +
             "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:%d\n" % bh +
             "        auth:\n          authenticator: oidc\n" +
             "exporters:\n  debug:\n    verbosity: detailed\n" +
             "service:\n  extensions: [oidc]\n" + NO_OWN_METRICS +
             "  pipelines:\n    traces:\n      receivers: [otlp]\n      exporters: [debug]\n")
    b = Collector(env, "B", b_cfg).start()
    ah = free_port()
    a_cfg = ("extensions:\n  oauth2client:\n    client_id: collector-a\n    client_secret: s3cret\n"
             "    token_url: %s/token\n    endpoint_params:\n      aud: [collector-b]\n" % issuer +
             "    tls:\n      ca_file: %s/ca.crt\n    timeout: 10s\n" % pki +
             "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:%d\n" % ah +
             "exporters:\n  %s:\n    endpoint: http://127.0.0.1:%d\n    encoding: json\n" % (exporter, bh) +
             "    retry_on_failure:\n      enabled: false\n    sending_queue:\n      enabled: false\n" +
             "    auth:\n      authenticator: oauth2client\n" +
             "service:\n  extensions: [oauth2client]\n" + NO_OWN_METRICS +
             "  pipelines:\n    traces:\n      receivers: [otlp]\n      exporters: [%s]\n" % exporter)
    a = Collector(env, "A", a_cfg).start()
    for i in range(3):
        code, body = curl_post(ah, "/v1/traces", traces_json("mock-span-%d" % i))
        if code != 200:
            raise Fail("A's export was refused: %d %s\nA:\n%s\nB:\n%s" % (code, body, a.output(), b.output()))
        wait_span(b, "mock-span-%d" % i)
    reqs = read_lines(log_path)
    if not reqs or any(r != {"client": "collector-a", "grant": "client_credentials", "aud": "collector-b"}
                       for r in reqs):
        raise Fail("unexpected token requests at the mock server: %r" % reqs)
    if len(reqs) != 1:
        raise Fail("the cached token was not reused: %d token requests" % len(reqs))
    # A token of the same server for another audience is refused by B, with the audience named.
    code, body = curl_json(issuer + "/token", ca=os.path.join(pki, "ca.crt"), user="other:x",
                           data="grant_type=client_credentials&aud=elsewhere")
    if code != 200:
        raise Fail("direct token request failed: %d %s" % (code, body))
    token = json.loads(body)["access_token"]
    code, body = curl_post(bh, "/v1/traces", traces_json("mock-other"), ["Authorization: Bearer " + token])
    want = 'failed to verify token: oidc: expected audience "collector-b" got "elsewhere"'
    if code != 401 or json.loads(body).get("message") != want:
        raise Fail("a token for another audience: got %d %r" % (code, body))
    log("token requests: %d; issuer %s" % (len(reqs), issuer))
    a.stop()
    b.stop()


def test_jwtbearer(env):
    """A's oauth2client uses the JWT bearer grant against a Node endpoint that verifies the signed
    assertion with npm jose; the issued token reaches the next hop."""
    env.need(receivers=["otlp"], extensions=["oauth2client"])
    exporter = env.pick("exporters", "otlp_http", "otlphttp")
    need_tools("curl", "openssl")
    ensure_npm()
    keys = {}
    for name in ("good", "other"):
        path = env.path(name + ".pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path],
                       check=True, capture_output=True, timeout=60)
        subprocess.run(["openssl", "pkey", "-in", path, "-pubout", "-out", path + ".pub"], check=True,
                       capture_output=True, timeout=60)
        keys[name] = path
    log_path = env.path("jwtbearer.log")
    sink = HeaderSink()
    env.cleanups.append(sink.close)
    # The assertion's audience defaults to the token URL, which the endpoint expects ("-").
    peer = NodePeer(env, "jwtbearer", "jwtbearer", keys["good"] + ".pub", "collector-a", "-", log_path)
    url = peer.info["token_url"]

    def collector(name, key):
        port = free_port()
        cfg = ("extensions:\n  oauth2client:\n    client_id: collector-a\n"
               "    grant_type: urn:ietf:params:oauth:grant-type:jwt-bearer\n"
               "    client_certificate_key_file: %s\n    token_url: %s\n    scopes: [ingest]\n" % (key, url) +
               "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:%d\n" % port +
               "exporters:\n  %s:\n    endpoint: http://127.0.0.1:%d\n    encoding: json\n" % (exporter, sink.port) +
               "    retry_on_failure:\n      enabled: false\n    sending_queue:\n      enabled: false\n" +
               "    auth:\n      authenticator: oauth2client\n" +
               "service:\n  extensions: [oauth2client]\n" + NO_OWN_METRICS +
               "  pipelines:\n    traces:\n      receivers: [otlp]\n      exporters: [%s]\n" % exporter)
        return Collector(env, name, cfg).start(), port

    a, ah = collector("A", keys["good"])
    code, body = curl_post(ah, "/v1/traces", traces_json("jb-span"))
    if code != 200:
        raise Fail("A's export failed: %d %s\n%s" % (code, body, a.output()))
    granted = [r for r in read_lines(log_path) if r.get("ok")]
    if len(granted) != 1 or granted[0]["sub"] != "collector-a" or granted[0]["scope"] != "ingest":
        raise Fail("unexpected grants: %r" % read_lines(log_path))
    got = {k.lower(): v for k, v in sink.seen[-1].items()}
    if got.get("authorization") != "Bearer " + granted[0]["token"]:
        raise Fail("the next hop got %r, want the issued token" % got.get("authorization"))
    a.stop()
    # An assertion signed by another key is refused by jose; nothing reaches the next hop.
    seen = len(sink.seen)
    o, oh = collector("O", keys["other"])
    code, body = curl_post(oh, "/v1/traces", traces_json("jb-other"))
    refused = [r for r in read_lines(log_path) if not r.get("ok")]
    if code == 200 or not refused or refused[-1]["error"] != "ERR_JWS_SIGNATURE_VERIFICATION_FAILED":
        raise Fail("an assertion of another key: %d %r, endpoint log %r" % (code, body, read_lines(log_path)))
    if "invalid_grant" not in body + o.output():
        raise Fail("the refusal does not show the endpoint's answer: %r" % body)
    if len(sink.seen) != seen:
        raise Fail("an export without a token reached the next hop")
    o.stop()


def test_oidcjose(env):
    """OIDC with tokens made by npm jose in all ten algorithms, by discovery and by a key file;
    both rotate; HS256 is refused; headers_setter forwards subject and membership."""
    env.need(receivers=["otlp"], extensions=["oidc", "headers_setter"])
    exporter = env.pick("exporters", "otlp_http", "otlphttp")
    need_tools("curl")
    ensure_npm()
    peer = NodePeer(env, "jose", "jose")
    disc = peer.info["issuer"]
    file_issuer = "https://file.e2e.test"
    gen1 = peer.ask({"gen": 1, "file_issuer": file_issuer})
    keys_file = env.write("keys.json", json.dumps(gen1["jwks"]))
    sink = HeaderSink()
    env.cleanups.append(sink.close)
    target = "    endpoint: http://127.0.0.1:%d\n    encoding: json\n" % sink.port
    port = free_port()
    cfg = ("extensions:\n  oidc:\n    providers:\n"
           "      - {issuer_url: \"%s\", audience: gateway, groups_claim: groups}\n" % disc +
           "      - {issuer_url: \"%s\", audience: gateway, groups_claim: groups, public_keys_file: %s}\n"
           % (file_issuer, keys_file) +
           "  headers_setter:\n    headers:\n"
           "      - {action: upsert, key: X-Subject, from_attribute: subject}\n"
           "      - {action: upsert, key: X-Groups, from_attribute: membership}\n"
           "      - {action: delete, key: Authorization}\n" +
           "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:%d\n" % port +
           "        auth:\n          authenticator: oidc\n" +
           "exporters:\n  %s:\n" % exporter + target +
           "    retry_on_failure:\n      enabled: false\n    sending_queue:\n      enabled: false\n" +
           "    auth:\n      authenticator: headers_setter\n" +
           "service:\n  extensions: [oidc, headers_setter]\n" + NO_OWN_METRICS +
           "  pipelines:\n    traces:\n      receivers: [otlp]\n      exporters: [%s]\n" % exporter)
    gw = Collector(env, "gateway", cfg).start()

    def send(token, marker):
        return curl_post(port, "/v1/traces", traces_json(marker), ["Authorization: Bearer " + token])

    def accepted(token, alg, marker):
        seen = len(sink.seen)
        code, body = send(token, marker)
        if code != 200:
            return False, "%d %s" % (code, body)
        got = {k.lower(): v for k, v in sink.seen[seen].items()} if len(sink.seen) > seen else {}
        want = {"x-subject": "user-" + alg, "x-groups": '["g-%s","all"]' % alg}
        if any(got.get(k) != v for k, v in want.items()) or "authorization" in got:
            raise Fail("%s: the next hop got %r, want %r" % (marker, got, want))
        return True, ""

    for gen in (gen1,):
        for alg, t in sorted(gen["tokens"].items()):
            for where in ("disc", "file"):
                ok, why = accepted(t[where], alg, "jose-%s-%s" % (alg, where))
                if not ok:
                    raise Fail("%s token by %s refused: %s" % (alg, where, why))
    if len(gen1["tokens"]) != 10:
        raise Fail("expected ten algorithms, got %r" % sorted(gen1["tokens"]))
    code, body = send(gen1["hs256"], "jose-hs256")
    want = ('failed to parse the token: oidc: malformed jws: unexpected signature algorithm "HS256"; expected '
            '[RS256 RS384 RS512 PS256 PS384 PS512 ES256 ES384 ES512 EdDSA]')
    if code != 401 or json.loads(body).get("message") != want:
        raise Fail("an HS256 token: got %d %r" % (code, body))

    # Rotation: new keys at the provider and in the file; the old ones go.
    gen2 = peer.ask({"gen": 2, "file_issuer": file_issuer})
    env.write("keys.json.new", json.dumps(gen2["jwks"]))
    os.rename(env.path("keys.json.new"), keys_file)
    start = time.time()
    for where, deadline in (("file", 10), ("disc", 20)):  # discovery refetches at most every 10 s
        t = gen2["tokens"]["ES384"][where]
        wait_for("the %s provider to accept a rotated key" % where,
                 lambda: accepted(t, "ES384", "jose-rotated-" + where)[0], deadline, interval=0.5)
        code, body = send(gen1["tokens"]["ES384"][where], "jose-old-" + where)
        if code != 401 or "failed to verify token" not in body:
            raise Fail("an old %s key still verifies after rotation: %d %r" % (where, code, body))
    log("rotation took %.1fs" % (time.time() - start))
    for alg, t in sorted(gen2["tokens"].items()):
        for where in ("disc", "file"):
            ok, why = accepted(t[where], alg, "jose2-%s-%s" % (alg, where))
            if not ok:
                raise Fail("rotated %s token by %s refused: %s" % (alg, where, why))
    gw.stop()


def test_bearer2(env):
    """Bearer tokens between two collectors over gRPC and HTTP, both with TLS from a throwaway CA;
    both token files change (rewritten in place, renamed over, removed and recreated) and the
    collectors follow without a restart; curl gets the exact 401 texts."""
    env.need(receivers=["otlp"], exporters=["debug"], extensions=["bearertokenauth"])
    grpc_exporter = env.pick("exporters", "otlp_grpc", "otlp")
    http_exporter = env.pick("exporters", "otlp_http", "otlphttp")
    need_tools("curl", "openssl")
    pki = make_ca_pki(env)
    ca = os.path.join(pki, "ca.crt")
    b_tokens = env.write("b-tokens", "t1\n")
    a_token = env.write("a-token", "t1\n")
    bg, bh = free_port(), free_port()
    tls = "        tls:\n          cert_file: %s/server.crt\n          key_file: %s/server.key\n" % (pki, pki)
    b_cfg = ("extensions:\n  bearertokenauth:\n    filename: %s\n" % b_tokens +
             "receivers:\n  otlp:\n    protocols:\n" +
             "      grpc:\n        endpoint: 127.0.0.1:%d\n" % bg + tls +
             "        auth:\n          authenticator: bearertokenauth\n" +
             "      http:\n        endpoint: 127.0.0.1:%d\n" % bh + tls +
             "        auth:\n          authenticator: bearertokenauth\n" +
             "exporters:\n  debug:\n    verbosity: detailed\n" +
             "service:\n  extensions: [bearertokenauth]\n" + NO_OWN_METRICS +
             "  pipelines:\n    traces:\n      receivers: [otlp]\n      exporters: [debug]\n")
    b = Collector(env, "B", b_cfg).start()
    ah = free_port()
    common = ("    tls:\n      ca_file: %s\n" % ca +
              "    retry_on_failure:\n      enabled: false\n    sending_queue:\n      enabled: false\n" +
              "    auth:\n      authenticator: bearertokenauth\n")
    a_cfg = ("extensions:\n  bearertokenauth:\n    filename: %s\n" % a_token +
             "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:%d\n" % ah +
             "exporters:\n  %s:\n    endpoint: 127.0.0.1:%d\n" % (grpc_exporter, bg) + common +
             "  %s:\n    endpoint: https://127.0.0.1:%d\n    encoding: json\n" % (http_exporter, bh) + common +
             "service:\n  extensions: [bearertokenauth]\n" + NO_OWN_METRICS +
             "  pipelines:\n    traces:\n      receivers: [otlp]\n      exporters: [%s, %s]\n"
             % (grpc_exporter, http_exporter))
    a = Collector(env, "A", a_cfg, child_env=GRPC_CLIENT_ENV).start()
    counter = [0]

    def through_a(refused=False):
        """Whether a span sent to A reached B over both transports. With refused, neither may let
        it through. (While A's file changes, one exporter may still send the old token.)"""
        counter[0] += 1
        marker = "bearer2-span-%d" % counter[0]
        code, _ = curl_post(ah, "/v1/traces", traces_json(marker))
        if code != 200:
            if refused and marker in b.output():
                raise Fail("A's old token let %s through to B" % marker)
            return False
        wait_for("%s in B twice (gRPC and HTTP)" % marker, lambda: b.output().count(marker) >= 2, 30)
        return True

    def direct(headers):
        code, body = curl_json("https://127.0.0.1:%d/v1/traces" % bh, headers=["Content-Type: application/json"] +
                               headers, ca=ca, data=traces_json("bearer2-direct"))
        return code, (json.loads(body).get("message") if code == 401 else body)

    mismatch = "provided authorization does not match expected scheme or token"
    for name, headers, want in (("wrong token", ["Authorization: Bearer nope"], (401, mismatch)),
                                ("no header", [], (401, "missing or empty authorization header: Authorization")),
                                ("other scheme", ["Authorization: Basic dDE="], (401, mismatch))):
        if direct(headers) != want:
            raise Fail("%s: curl got %r, want %r" % (name, direct(headers), want))
    if not through_a():
        raise Fail("the first token did not pass:\n" + a.output())

    def change(path, token, how):
        if how == "rewrite":
            with open(path, "w") as f:
                f.write(token + "\n")
        elif how == "rename":
            env.write(os.path.basename(path) + ".new", token + "\n")
            os.rename(path + ".new", path)
        else:  # removed, then made anew
            os.remove(path)
            time.sleep(0.3)
            with open(path, "w") as f:
                f.write(token + "\n")

    steps = [("t2", "rewrite", "rename"), ("t3", "rename", "recreate"), ("t4", "recreate", "rewrite")]
    for token, b_how, a_how in steps:
        change(b_tokens, token, b_how)
        wait_for("B to accept %s after its file was %sd" % (token, b_how),
                 lambda: direct(["Authorization: Bearer " + token])[0] == 200, 10, interval=0.2)
        if through_a(refused=True):
            raise Fail("A's old token passed after B's file was %sd" % b_how)
        change(a_token, token, a_how)
        wait_for("A to send %s after its file was %sd" % (token, a_how), through_a, 10, interval=0.2)
    if direct(["Authorization: Bearer t1"]) != (401, mismatch):
        raise Fail("the first token is still accepted")
    for t in ("t1", "t2", "t3", "t4"):
        for out in (a.output(), b.output()):
            if "Bearer " + t in out or ("token " + t) in out:
                raise Fail("a token appeared in a collector's output")
    log("%d exports through A" % counter[0])
    a.stop()
    b.stop()


TESTS = {"bearer": test_bearer, "chain": test_chain, "grpc": test_grpc, "attributes": test_attributes,
         "oauth2mock": test_oauth2mock, "jwtbearer": test_jwtbearer, "oidcjose": test_oidcjose,
         "bearer2": test_bearer2,
         "attributes-grpc": test_attributes_grpc}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("test", choices=sorted(TESTS))
    ap.add_argument("--kescol", required=True)
    args = ap.parse_args()
    env = e2e.Env(types.SimpleNamespace(kescol=args.kescol, protoc="protoc", proto_dir="", update=False))
    import signal
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        TESTS[args.test](env)
    except e2e.MissingPeer as e:
        return e2e.missing_peer_exit("kes_e2e_auth_" + args.test, e, log)
    except Skip as e:
        log("SKIPPED:", e)
        return e2e.SKIP
    except Fail as e:
        log("FAILED:", e)
        return 1
    finally:
        env.close()
    log("PASSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
