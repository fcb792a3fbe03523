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
  sampled-metrics
            40 traces of two spans (fixed IDs and durations), 20 posted by curl with X-Tenant: acme and
            20 exported by python3 grpcio, pass probabilistic_sampler (hash_seed, 50%); the routing
            connector sends acme's kept traces to span_metrics and the others' to count; both connectors
            feed one metrics pipeline into the debug exporter, whose output is compared with
            testdata/sampled_metrics.golden (time stamps and instance id normalised). The span metrics
            extrapolate from the thresholds the sampler wrote: 12 kept traces at 50% count as 24. Debian's prometheus scrapes the
            collector's own metrics and holds the sampler's count of kept and dropped traces.

Exit codes as e2e.py (77: a component is not compiled in, or a peer is missing outside CI).
"""
import json
import os
import random
import re
import subprocess
import sys
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e  # noqa: E402
from e2e import Collector, Fail, compare_golden, free_port, log, wait_for  # noqa: E402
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


def sampled_traces(seed, service):
    """Twenty traces of a server span and its client child, with IDs and durations from seed."""
    rnd = random.Random(seed)
    spans = []
    for i in range(20):
        trace_id = "%032x" % rnd.getrandbits(128)
        start = 1700000000000000000 + i * 1000000000
        for j, (name, kind, ms) in enumerate([("GET /users", 2, 5 + 40 * (i % 3)), ("SELECT users", 3, 2 + i % 4)]):
            spans.append({"traceId": trace_id, "spanId": "%016x" % rnd.getrandbits(64), "name": name, "kind": kind,
                          "startTimeUnixNano": str(start), "endTimeUnixNano": str(start + ms * 1000000),
                          "status": {"code": 2 if (i % 7 == 0 and j == 0) else 0}})
    return {"resourceSpans": [{"resource": {"attributes": [{"key": "service.name", "value": {"stringValue": service}}]},
                               "scopeSpans": [{"scope": {"name": "e2e"}, "spans": spans}]}]}


TIMESTAMP = re.compile(r"(StartTimestamp|Timestamp): .*")
INSTANCE = re.compile(r"(collector\.instance\.id: Str)\([0-9a-f-]+\)")


def metric_blocks(col, marker):
    """The debug exporter's rendered metrics batches holding marker, time stamps normalised."""
    return [INSTANCE.sub(r"\1(<id>)", TIMESTAMP.sub(r"\1: <time>", b)) for b in e2e.debug_blocks(col.output())
            if marker in b and not b.startswith("Metrics ")]


def prometheus_query(env, metrics_port, query):
    """Starts Debian's prometheus scraping the collector every second; returns a function that runs
    the query and gives its result vector (None while empty)."""
    pp = free_port()
    cfg = env.write("prometheus.yml", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: kescol\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % metrics_port)
    storage = env.path("prom-data")
    os.makedirs(storage)
    prom = env.children.start(["prometheus", "--config.file=" + cfg, "--storage.tsdb.path=" + storage,
                               "--web.listen-address=127.0.0.1:%d" % pp, "--log.level=warn"],
                              env.path("prom.out"), env.path("prom.err"))

    def run():
        if prom.poll() is not None:
            with open(env.path("prom.err")) as f:
                raise Fail("prometheus exited with %d:\n%s" % (prom.returncode, f.read()))
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (pp, urllib.parse.urlencode({"query": query}))
        try:
            with urllib.request.urlopen(url, timeout=5) as resp:
                d = json.load(resp)
        except OSError:
            return None
        return d["data"]["result"] if d.get("status") == "success" and d["data"]["result"] else None
    return run


def test_sampled_metrics(env):
    env.need(receivers=["otlp"], processors=["probabilistic_sampler"],
             connectors=["routing", "count", "span_metrics"], exporters=["debug"])
    for tool in ("curl", "prometheus"):
        require_program(tool)
    env.pb()
    gp, hp, mp = free_port(), free_port(), free_port()
    cfg = ("receivers:\n  otlp:\n    protocols:\n      grpc:\n        endpoint: 127.0.0.1:%d\n" % gp +
           "      http:\n        endpoint: 127.0.0.1:%d\n        include_metadata: true\n" % hp +
           "processors:\n  probabilistic_sampler:\n    mode: hash_seed\n    hash_seed: 7\n"
           "    sampling_percentage: 50\n"
           "connectors:\n  routing:\n    default_pipelines: [traces/other]\n    table:\n"
           "      - context: request\n        condition: 'request[\"X-Tenant\"] == \"acme\"'\n"
           "        pipelines: [traces/acme]\n"
           "  span_metrics:\n    aggregation_temporality: AGGREGATION_TEMPORALITY_DELTA\n"
           "    metrics_flush_interval: 200ms\n"
           "    histogram:\n      explicit:\n        buckets: [10ms, 50ms, 100ms]\n"
           "  count:\n    spans:\n      spans.by.service:\n        attributes: [{key: service.name}]\n"
           "exporters:\n  debug:\n    verbosity: detailed\n    sampling_initial: 1000000\n"
           "service:\n  telemetry:\n    logs:\n      sampling:\n        enabled: false\n"
           "    metrics:\n      level: detailed\n      readers:\n        - pull:\n            exporter:\n"
           "              prometheus:\n                host: 127.0.0.1\n                port: %d\n" % mp +
           "  pipelines:\n"
           "    traces:\n      receivers: [otlp]\n      processors: [probabilistic_sampler]\n"
           "      exporters: [routing]\n"
           "    traces/acme:\n      receivers: [routing]\n      exporters: [span_metrics]\n"
           "    traces/other:\n      receivers: [routing]\n      exporters: [count]\n"
           "    metrics:\n      receivers: [span_metrics, count]\n      exporters: [debug]\n")
    col = Collector(env, "col", cfg).start()
    query = prometheus_query(env, mp, 'kescol_processor_probabilistic_sampler_count_traces_sampled{job="kescol"}')

    code, text = post_json(hp, "/v1/traces", sampled_traces(1, "shop"), headers=["X-Tenant: acme"])
    if code != "200":
        raise Fail("HTTP export of the acme traces answered %s: %s" % (code, text))
    if send_grpc_json(env, gp, "traces", sampled_traces(2, "billing")) != "OK":
        raise Fail("gRPC export of the other traces failed")

    wait_for("the span metrics and span counts in the debug output",
             lambda: metric_blocks(col, "traces.span.metrics.calls") and metric_blocks(col, "spans.by.service"),
             30)
    time.sleep(0.3)  # the rest of an entry still being written
    sections = {"span_metrics": metric_blocks(col, "traces.span.metrics.calls")[0] + "\n",
                "count": metric_blocks(col, "spans.by.service")[0] + "\n"}
    compare_golden(env, "sampled_metrics.golden", sections)

    # The sampler's own counts as Prometheus holds them: 40 traces in, each kept or dropped once.
    def counted():
        r = query()
        if not r:
            return None
        by = {s["metric"].get("sampled"): float(s["value"][1]) for s in r}
        return by if sum(by.values()) >= 80 else None  # 40 traces of 2 spans, counted per span
    by = wait_for("Prometheus to hold the sampler's counts", counted, 45, interval=0.5)
    # Kept: the 12 acme traces behind the span metrics and the 11 others the count connector saw.
    if by != {"true": 46.0, "false": 34.0}:
        raise Fail("sampler counts in Prometheus: %r, want 46 spans kept and 34 dropped" % by)
    log("prometheus: sampled", by)
    col.stop()


TESTS = {"headers": test_headers, "sampled-metrics": test_sampled_metrics}


if __name__ == "__main__":
    sys.exit(e2e.main(TESTS, "kes_e2e_routing_"))
