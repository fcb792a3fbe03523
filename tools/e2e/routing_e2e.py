#!/usr/bin/env python3
"""End-to-end tests of the routing and count connectors in the kescol binary on 127.0.0.1.

  routing_e2e.py <test> --kescol <binary> --protoc <protoc> --proto-dir <dir>

Tests:
  headers   curl posts logs over OTLP/HTTP with an X-Tenant header and python3 grpcio exports logs
            with x-tenant call metadata; the routing connector sends "acme" (request context: gRPC
            metadata or HTTP client metadata), "beta" (kescol context, gRPC metadata only) and
            everything else (default pipelines) to three otlp_http exporters, each into its own
            Python sink. Traces pass a
            count connector whose span counts reach a fourth sink.

Exit codes as e2e.py (77: a component is not compiled in, or a peer is missing outside CI).
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e  # noqa: E402
from e2e import Collector, Fail, free_port, wait_for  # noqa: E402
from peer import require_program  # noqa: E402
from transform_e2e import Sink, logs_request, post_json, send_grpc_json, traces_request  # noqa: E402


def exporter(name, sink):
    return ("  otlp_http/%s:\n    endpoint: http://127.0.0.1:%d\n    encoding: json\n" % (name, sink.port) +
            "    sending_queue:\n      enabled: false\n    retry_on_failure:\n      enabled: false\n")


def bodies(sink):
    """The log bodies the sink received, sorted."""
    out = []
    for req in sink.received("/v1/logs"):
        for rl in req.get("resourceLogs", []):
            for sl in rl.get("scopeLogs", []):
                out += [r["body"]["stringValue"] for r in sl.get("logRecords", [])]
    return sorted(out)


def test_headers(env):
    env.need(receivers=["otlp"], connectors=["routing", "count"], exporters=["otlp_http"])
    require_program("curl")
    env.pb()
    sinks = {n: Sink() for n in ("acme", "beta", "other", "counts")}
    for s in sinks.values():
        env.cleanups.append(s.close)
    gp, hp = free_port(), free_port()
    cfg = ("receivers:\n  otlp:\n    protocols:\n      grpc:\n        endpoint: 127.0.0.1:%d\n" % gp +
           "      http:\n        endpoint: 127.0.0.1:%d\n        include_metadata: true\n" % hp +
           "connectors:\n  routing:\n    default_pipelines: [logs/other]\n    table:\n"
           "      - context: request\n        condition: 'request[\"X-Tenant\"] == \"acme\"'\n"
           "        pipelines: [logs/acme]\n"
           "      - context: kescol\n        condition: 'kescol.grpc.metadata[\"x-tenant\"] == [\"beta\"]'\n"
           "        pipelines: [logs/beta]\n"
           "  count:\n    spans:\n      spans.by.service:\n        attributes: [{key: service.name}]\n"
           "exporters:\n" + "".join(exporter(n, s) for n, s in sinks.items()) +
           "service:\n" + e2e.NO_OWN_METRICS +
           "  pipelines:\n    logs:\n      receivers: [otlp]\n      exporters: [routing]\n" +
           "".join("    logs/%s:\n      receivers: [routing]\n      exporters: [otlp_http/%s]\n" % (n, n)
                   for n in ("acme", "beta", "other")) +
           "    traces:\n      receivers: [otlp]\n      exporters: [count]\n"
           "    metrics:\n      receivers: [count]\n      exporters: [otlp_http/counts]\n")
    col = Collector(env, "col", cfg).start()

    sent = [("http", ["X-Tenant: acme"], "http-acme"), ("http", ["X-Tenant: beta"], "http-beta"),
            ("http", [], "http-none"), ("grpc", [("x-tenant", "beta")], "grpc-beta"),
            ("grpc", [("x-tenant", "acme")], "grpc-acme")]
    for transport, meta, body in sent:
        if transport == "http":
            code, text = post_json(hp, "/v1/logs", logs_request([body]), headers=meta)
            if code != "200":
                raise Fail("HTTP export of %s answered %s: %s" % (body, code, text))
        elif send_grpc_json(env, gp, "logs", logs_request([body]), metadata=meta) != "OK":
            raise Fail("gRPC export of %s failed" % body)
    code, text = post_json(hp, "/v1/traces", traces_request())
    if code != "200":
        raise Fail("traces export answered %s: %s" % (code, text))

    # The request context reads the gRPC call's metadata first, then the client metadata (HTTP
    # headers with include_metadata); kescol.grpc.metadata reads only the gRPC call's, so the
    # beta header over HTTP goes to the default pipelines.
    want = {"acme": ["grpc-acme", "http-acme"], "beta": ["grpc-beta"], "other": ["http-beta", "http-none"]}
    try:
        wait_for("every sink to receive its logs",
                 lambda: all(len(bodies(sinks[n])) >= len(w) for n, w in want.items()), 30)
    except Fail:
        pass  # reported with what arrived below
    got = {n: bodies(sinks[n]) for n in want}
    if got != want:
        raise Fail("routed logs %r, want %r\n%s" % (got, want, col.stderr()))

    counts = wait_for("the span counts", lambda: sinks["counts"].received("/v1/metrics"), 30)
    metric = counts[0]["resourceMetrics"][0]["scopeMetrics"][0]["metrics"][0]
    point = metric["sum"]["dataPoints"][0]
    if (metric["name"] != "spans.by.service" or point.get("asInt") != "4" or
            point["attributes"] != [{"key": "service.name", "value": {"stringValue": "shop"}}] or
            metric["sum"].get("aggregationTemporality") != 1 or not metric["sum"].get("isMonotonic")):
        raise Fail("span counts: %r" % counts)
    col.stop()


TESTS = {"headers": test_headers}


if __name__ == "__main__":
    sys.exit(e2e.main(TESTS, "kes_e2e_routing_"))
