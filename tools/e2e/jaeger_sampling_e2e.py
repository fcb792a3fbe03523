#!/usr/bin/env python3
"""End-to-end tests of the Jaeger remote-sampling extension in the kescol binary on 127.0.0.1.

  jaeger_sampling_e2e.py <test> --kescol <binary>

Tests:
  clients  a strategies file with a default, a probabilistic, a rate-limiting and a per-operation
           service: npm jaeger-client and Debian's ruby-jaeger-client poll "/sampling" and switch
           to each strategy; @grpc/grpc-js with our sampling.proto calls GetSamplingStrategy,
           grpc-health-check finds jaeger.api_v2.SamplingManager serving, and
           grpc-js-reflection-client lists the services and calls the service through the
           descriptors reflection gave (tools/e2e/npm/jaeger_sampling_client.mjs,
           tools/e2e/jaeger_sampling_client.rb)
  chain    a second extension in the same collector whose store is the first one's gRPC service
           (remote store, 1 minute cache): the clients read the first one's strategies through it;
           a collector with the second extension alone answers "/sampling" with 500 "failed to get
           sampling strategy for service ..."
  reload   the strategies document is served by a scripted Python HTTP server and reloaded every
           200 ms: 200 (document A, served), 404 (logged "failed to re-load sampling
           strategies", A stays), 503 (A stays), 200 (document B, served)
  auth     bearertokenauth on the gRPC server: without the token the sampling manager, the health
           service and reflection all refuse with UNAUTHENTICATED; with it each answers

Exit codes: 0 passed, 1 failed, 77 skipped (the extension is not compiled in; node, the npm peers or
ruby-jaeger-client missing, which under CI=true is a failure instead: tools/testmain/peer.py).
"""
import argparse
import http.server
import json
import os
import subprocess
import sys
import threading
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testmain"))
sys.path.insert(0, HERE)
import e2e  # noqa: E402
from e2e import NO_OWN_METRICS, Collector, Fail, free_port, log, wait_for  # noqa: E402
from peer import MissingPeer, require_program  # noqa: E402

NPM_DIR = os.path.join(HERE, "npm")
NODE_CLIENT = os.path.join(NPM_DIR, "jaeger_sampling_client.mjs")
RUBY_CLIENT = os.path.join(HERE, "jaeger_sampling_client.rb")
SAMPLING_PROTO = os.path.join(HERE, "..", "..", "collection", "extension", "jaegerremotesampling", "internal",
                              "samplingproto", "sampling.proto")
UNAUTHENTICATED = 16

STRATEGIES = {
    "default_strategy": {"type": "probabilistic", "param": 0.25},
    "service_strategies": [
        {"service": "prob", "type": "probabilistic", "param": 0.6},
        {"service": "rate", "type": "ratelimiting", "param": 7},
        {"service": "perop", "type": "probabilistic", "param": 0.4,
         "operation_strategies": [{"operation": "GET /a", "type": "probabilistic", "param": 0.9},
                                  {"operation": "GET /b", "type": "probabilistic", "param": 0.1}]},
    ],
}
# What each client's sampler must become, per service.
EXPECTED = {
    "prob": {"type": "probabilistic", "rate": 0.6},
    "rate": {"type": "ratelimiting", "max": 7},
    "perop": {"type": "peroperation", "default": 0.4, "ops": {"GET /a": 0.9, "GET /b": 0.1}},
    "other": {"type": "probabilistic", "rate": 0.25},
}


def need_peers():
    require_program("node")
    require_program("ruby")
    for module in ("jaeger-client", "grpc-js-reflection-client", "grpc-health-check", "@grpc/proto-loader"):
        if not os.path.isdir(os.path.join(NPM_DIR, "node_modules", module)):
            raise MissingPeer("npm %s is not installed (tools/install-deps.sh)" % module)
    r = subprocess.run(["ruby", "-e", "require 'jaeger/client'"], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise MissingPeer("ruby-jaeger-client is not installed: " + r.stderr.strip())


def run_json(argv, what):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        raise Fail("%s failed with %d:\n%s%s" % (what, r.returncode, r.stdout, r.stderr))
    try:
        return json.loads(r.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        raise Fail("%s printed no JSON:\n%s%s" % (what, r.stdout, r.stderr))


def node_sampler(http_port, service):
    return run_json(["node", NODE_CLIENT, "sampler", "127.0.0.1:%d" % http_port, service], "jaeger-client " + service)


def ruby_sampler(http_port, service):
    return run_json(["ruby", RUBY_CLIENT, "127.0.0.1", str(http_port), service], "ruby-jaeger-client " + service)


def node_grpc(grpc_port, service, token=None):
    argv = ["node", NODE_CLIENT, "grpc", "127.0.0.1:%d" % grpc_port, SAMPLING_PROTO, service]
    return run_json(argv + ([token] if token else []), "grpc-js " + service)


def same_sampler(got, want):
    """The sampler matches, the lower bound (which the two clients default differently) aside."""
    got = {k: v for k, v in got.items() if k != "lowerBound"}
    return got == want


def sampling(http_port, service):
    """Status and body of "/sampling?service=<service>"."""
    url = "http://127.0.0.1:%d/sampling?service=%s" % (http_port, service)
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def extension(name, http_port, grpc_port, source, extra=""):
    return ("  %s:\n    http:\n      endpoint: 127.0.0.1:%d\n    grpc:\n      endpoint: 127.0.0.1:%d\n%s"
            "    source:\n%s" % (name, http_port, grpc_port, extra, source))


def config(extensions, names, more_extensions=""):
    otlp = free_port()
    return ("extensions:\n" + more_extensions + extensions +
            "receivers:\n  otlp:\n    protocols:\n      grpc:\n        endpoint: 127.0.0.1:%d\n" % otlp +
            "exporters:\n  debug: {}\n" +
            "service:\n  extensions: [%s]\n" % ", ".join(names) + NO_OWN_METRICS +
            "  pipelines:\n    traces:\n      receivers: [otlp]\n      exporters: [debug]\n")


def check_clients(http_port, grpc_port):
    for service, want in EXPECTED.items():
        for who, got in (("jaeger-client", node_sampler(http_port, service)),
                         ("ruby-jaeger-client", ruby_sampler(http_port, service))):
            if not same_sampler(got, want):
                raise Fail("%s for %s: sampler %s, want %s" % (who, service, got, want))
    out = node_grpc(grpc_port, "rate")
    want = {"strategyType": "RATE_LIMITING", "rateLimitingSampling": {"maxTracesPerSecond": 7}}
    for key in ("strategy", "reflected"):
        got = {k: v for k, v in out.get(key, {}).items() if v is not None}
        if got.get("strategyType") != want["strategyType"] or got.get("rateLimitingSampling") != want["rateLimitingSampling"]:
            raise Fail("grpc-js %s: %s, want %s" % (key, out.get(key), want))
    if out.get("health") != {"status": "SERVING"}:
        raise Fail("grpc-health-check: %s" % out.get("health"))
    services = ["grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection", "jaeger.api_v2.SamplingManager"]
    if sorted(out.get("services") or []) != services:
        raise Fail("reflection lists %s, want %s" % (out.get("services"), services))


def test_clients(env):
    env.need(extensions=["jaegerremotesampling"])
    need_peers()
    doc = env.write("strategies.json", json.dumps(STRATEGIES))
    http_port, grpc_port = free_port(), free_port()
    col = Collector(env, "clients", config(extension("jaegerremotesampling", http_port, grpc_port,
                                                     "      file: %s\n" % doc), ["jaegerremotesampling"])).start()
    check_clients(http_port, grpc_port)
    col.stop()


def test_chain(env):
    env.need(extensions=["jaegerremotesampling"])
    need_peers()
    doc = env.write("strategies.json", json.dumps(STRATEGIES))
    up_http, up_grpc, http_port, grpc_port = free_port(), free_port(), free_port(), free_port()
    upstream = extension("jaegerremotesampling/upstream", up_http, up_grpc, "      file: %s\n" % doc)
    front = extension("jaegerremotesampling/front", http_port, grpc_port,
                      "      remote:\n        endpoint: 127.0.0.1:%d\n        tls:\n          insecure: true\n"
                      "      reload_interval: 1m\n" % up_grpc)
    col = Collector(env, "chain", config(upstream + front, ["jaegerremotesampling/upstream",
                                                             "jaegerremotesampling/front"])).start()
    check_clients(http_port, grpc_port)
    col.stop()
    # The front alone: its upstream is not there.
    alone = Collector(env, "alone", config(front, ["jaegerremotesampling/front"])).start()
    code, body = sampling(http_port, "prob")
    prefix = ('failed to get sampling strategy for service "prob": remote call failed: '
              'failed to get sampling strategy: ')
    if code != 500 or not body.startswith(prefix):
        raise Fail("without the upstream: %d %r" % (code, body))
    alone.stop()


class ScriptedDocument:
    """A python3 http.server serving one scripted answer (status and body) for every request."""

    def __init__(self):
        self.lock = threading.Lock()
        self.answer = (200, b"null")
        self.requests = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with outer.lock:
                    code, body = outer.answer
                    outer.requests += 1
                self.send_response(code)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def set(self, code, doc):
        with self.lock:
            self.answer = (code, doc.encode() if isinstance(doc, str) else doc)
            return self.requests

    def count(self):
        with self.lock:
            return self.requests

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_reload(env):
    env.need(extensions=["jaegerremotesampling"])
    doc = ScriptedDocument()
    env.cleanups.append(doc.close)
    doc_a = json.dumps({"default_strategy": {"type": "probabilistic", "param": 0.5}})
    doc_b = json.dumps({"default_strategy": {"type": "ratelimiting", "param": 3}})
    doc.set(200, doc_a)
    http_port, grpc_port = free_port(), free_port()
    source = "      file: http://127.0.0.1:%d/strategies.json\n      reload_interval: 200ms\n" % doc.port
    col = Collector(env, "reload", config(extension("jaegerremotesampling", http_port, grpc_port, source),
                                          ["jaegerremotesampling"])).start()
    a = '{"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.5}}'
    b = '{"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":3}}'
    wait_for("document A", lambda: sampling(http_port, "svc") == (200, a), 30)
    for code, text in ((404, "not here"), (503, "busy")):
        seen = doc.set(code, text)
        # Three more reloads with the scripted failure.
        wait_for("reloads answered %d" % code, lambda: doc.count() >= seen + 3, 30)
        got = sampling(http_port, "svc")
        if got != (200, a):
            raise Fail("after %d: %s, want document A" % (code, got))
    if "failed to re-load sampling strategies" not in col.stderr():
        raise Fail("the 404 was not logged:\n" + col.stderr())
    doc.set(200, doc_b)
    wait_for("document B", lambda: sampling(http_port, "svc") == (200, b), 30)
    col.stop()


def test_auth(env):
    env.need(extensions=["jaegerremotesampling", "bearertokenauth"])
    need_peers()
    doc = env.write("strategies.json", json.dumps(STRATEGIES))
    http_port, grpc_port = free_port(), free_port()
    auth = "      auth:\n        authenticator: bearertokenauth\n"
    ext = ("  jaegerremotesampling:\n    http:\n      endpoint: 127.0.0.1:%d\n"
           "    grpc:\n      endpoint: 127.0.0.1:%d\n%s    source:\n      file: %s\n" % (http_port, grpc_port, auth, doc))
    col = Collector(env, "auth", config(ext, ["bearertokenauth", "jaegerremotesampling"],
                                        "  bearertokenauth:\n    token: s3cret\n")).start()
    refused = node_grpc(grpc_port, "rate")
    for key in ("strategy", "health"):
        if (refused.get(key) or {}).get("code") != UNAUTHENTICATED:
            raise Fail("without the token, %s: %s" % (key, refused.get(key)))
    if "error" not in (refused.get("services") or {}):
        raise Fail("without the token, reflection answered: %s" % refused.get("services"))
    allowed = node_grpc(grpc_port, "rate", "s3cret")
    if (allowed.get("strategy") or {}).get("strategyType") != "RATE_LIMITING" or \
            allowed.get("health") != {"status": "SERVING"} or \
            "jaeger.api_v2.SamplingManager" not in (allowed.get("services") or []):
        raise Fail("with the token: %s" % allowed)
    col.stop()


TESTS = {"clients": test_clients, "chain": test_chain, "reload": test_reload, "auth": test_auth}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("test", choices=sorted(TESTS))
    ap.add_argument("--kescol", required=True)
    args = ap.parse_args()
    args.protoc, args.proto_dir, args.update = "protoc", "", False
    return e2e.run_test(e2e.Env(args), TESTS[args.test], "kes_e2e_jaegerremotesampling_" + args.test)


if __name__ == "__main__":
    sys.exit(main())
