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


def test_attributes(env):
    env.need(receivers=["otlp"], extensions=["oidc", "headers_setter"])
    exporter = env.pick("exporters", "otlp_http", "otlphttp")
    need_tools("curl", "openssl")
    issuer = "https://issuer.e2e.test"
    key = RSAKey(env, "signing")
    jwks = env.write("jwks.json", json.dumps({"keys": [key.jwk("k1")]}))
    sink = HeaderSink()
    env.cleanups.append(sink.close)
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
           "exporters:\n  %s:\n    endpoint: http://127.0.0.1:%d\n    encoding: json\n" % (exporter, sink.port) +
           "    retry_on_failure:\n      enabled: false\n    sending_queue:\n      enabled: false\n" +
           "    auth:\n      authenticator: headers_setter\n" +
           "service:\n  extensions: [oidc, headers_setter]\n" + NO_OWN_METRICS +
           "  pipelines:\n    traces:\n      receivers: [otlp]\n      exporters: [%s]\n" % exporter)
    gw = Collector(env, "gateway", cfg).start()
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


TESTS = {"bearer": test_bearer, "chain": test_chain, "grpc": test_grpc, "attributes": test_attributes}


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
