#!/usr/bin/env python3
"""End-to-end tests of the transform processor (followed by the filter processor) in the kescol
binary on 127.0.0.1.

  transform_e2e.py <test> --kescol <binary> --protoc <protoc> --proto-dir <dir> [--update]

Tests:
  pipeline   python3 grpcio and curl send traces, metrics and logs (bodies: lines of a real nginx
             access log written by Debian's nginx on loopback, and JSON texts); transform
             (ParseCLF, ParseJSON, set_semconv_span_name, convert_sum_to_gauge, extract_count_metric,
             copy_metric with a where-clause) -> filter (a KTL condition per signal, a
             context-inferred group, a legacy regexp exclude) -> the debug exporter (detailed) and
             an otlp_http exporter (JSON) into a Python sink. Both outputs are compared with golden
             files (testdata/transform_debug.golden, testdata/transform_sink.golden); the filter
             counters on the collector's metrics endpoint match the drops per filter id.
  error-modes a group failing under "propagate" gets the client an error and the sink nothing;
             under "ignore" the record passes unchanged and the collector warns.

Exit codes as e2e.py (77: a component is not compiled in, or a peer is missing outside CI).
"""
import gzip
import http.server
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e  # noqa: E402
from e2e import Collector, Fail, free_port, log, wait_for  # noqa: E402
from peer import require_program  # noqa: E402

TESTDATA = os.path.join(HERE, "testdata")


class Sink:
    """An OTLP/HTTP endpoint on 127.0.0.1 that answers 200 and keeps every JSON body by path."""

    def __init__(self):
        self.lock = threading.Lock()
        self.bodies = []
        sink = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                data = self.rfile.read(n)
                if self.headers.get("Content-Encoding") == "gzip":
                    data = gzip.decompress(data)
                with sink.lock:
                    sink.bodies.append((self.path, json.loads(data.decode() or "{}")))
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1})
        self.thread.start()

    def received(self, path):
        with self.lock:
            return [b for p, b in self.bodies if p == path]

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


class Nginx:
    """Debian's nginx on loopback writing a combined-format access log."""

    def __init__(self, env):
        require_program("nginx")
        self.dir = env.path("nginx")
        os.makedirs(self.dir)
        self.port = free_port()
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off; master_process off; worker_processes 1;\n"
                    "pid %s/nginx.pid;\nerror_log %s/error.log;\nevents { worker_connections 16; }\n"
                    "http {\n  access_log %s/access.log combined;\n"
                    "  server {\n    listen 127.0.0.1:%d;\n    location / { return 200 \"ok\\n\"; }\n"
                    "    location /missing { return 404; }\n  }\n}\n" % (self.dir, self.dir, self.dir, self.port))
        self.proc = env.children.start(["nginx", "-p", self.dir, "-e", self.dir + "/error.log", "-c", conf],
                                       os.path.join(self.dir, "out"), os.path.join(self.dir, "err"))
        wait_for("nginx to listen", self._listening, 20)

    def _listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def request(self, path, agent):
        subprocess.run(["curl", "-sS", "-o", "/dev/null", "-A", agent, "-e", "http://example.test/start",
                        "http://127.0.0.1:%d%s" % (self.port, path)], check=True, timeout=20)

    def lines(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        with open(os.path.join(self.dir, "access.log")) as f:
            return [l.rstrip("\n") for l in f if l.strip()]


# --- Requests -------------------------------------------------------------------------------------

def attrs(d):
    out = []
    for k, v in d.items():
        if isinstance(v, bool):
            out.append({"key": k, "value": {"boolValue": v}})
        elif isinstance(v, int):
            out.append({"key": k, "value": {"intValue": str(v)}})
        else:
            out.append({"key": k, "value": {"stringValue": v}})
    return out


def traces_request():
    def span(i, name, kind, a):
        return {"traceId": "5b8efff798038103d269b633813fc60c", "spanId": "eee19b7ec3c1b17%d" % i, "name": name,
                "kind": kind, "startTimeUnixNano": "1700000000000000000", "endTimeUnixNano": "1700000000500000000",
                "attributes": attrs(a)}
    return {"resourceSpans": [{"resource": {"attributes": attrs({"service.name": "shop"})},
                               "scopeSpans": [{"scope": {"name": "e2e"}, "spans": [
                                   span(1, "handler", 2, {"http.request.method": "GET", "http.route": "/users/:id"}),
                                   span(2, "query", 3, {"db.system.name": "postgresql", "db.operation.name": "SELECT",
                                                        "db.collection.name": "users"}),
                                   span(3, "health", 2, {"http.request.method": "GET", "http.route": "/health",
                                                         "drop": True}),
                                   span(4, "internal", 1, {"rpc.system": "grpc"})]}]}]}


def metrics_request():
    t0, t1 = "1700000000000000000", "1700000010000000000"
    return {"resourceMetrics": [{"resource": {"attributes": attrs({"service.name": "shop"})},
                                 "scopeMetrics": [{"scope": {"name": "e2e"}, "metrics": [
        {"name": "requests", "unit": "1", "sum": {"aggregationTemporality": 2, "isMonotonic": True, "dataPoints": [
            {"startTimeUnixNano": t0, "timeUnixNano": t1, "asInt": "42", "attributes": attrs({"route": "/users"})},
            {"startTimeUnixNano": t0, "timeUnixNano": t1, "asInt": "7", "attributes": attrs({"route": "/health"})}]}},
        {"name": "latency", "unit": "ms", "histogram": {"aggregationTemporality": 2, "dataPoints": [
            {"startTimeUnixNano": t0, "timeUnixNano": t1, "count": "5", "sum": 120.5,
             "bucketCounts": ["1", "3", "1"], "explicitBounds": [10, 50], "attributes": attrs({"route": "/users"})}]}},
        {"name": "debug.gauge", "gauge": {"dataPoints": [{"timeUnixNano": t1, "asDouble": 1.5}]}}]}]}]}


def logs_request(bodies):
    return {"resourceLogs": [{"resource": {"attributes": attrs({"service.name": "nginx"})},
                              "scopeLogs": [{"scope": {"name": "e2e"}, "logRecords": [
                                  {"timeUnixNano": "1700000000000000000", "severityText": "INFO",
                                   "body": {"stringValue": b}} for b in bodies]}]}]}


def post_json(port, path, body, headers=()):
    """curl POST of an OTLP/JSON body with extra "Name: value" headers: (HTTP status, response text)."""
    extra = [a for h in headers for a in ("-H", h)]
    r = subprocess.run(["curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}", "-H",
                        "Content-Type: application/json"] + extra +
                       ["--data-binary", "@-", "http://127.0.0.1:%d%s" % (port, path)],
                       input=json.dumps(body), capture_output=True, text=True, timeout=30)
    text, _, code = r.stdout.rpartition("\n")
    return code, text


def send_grpc_json(env, port, signal_name, body, metadata=None):
    """The OTLP/JSON body as a protobuf request over python3 grpcio, with optional call metadata
    (pairs of lower-case name and value); the gRPC status code name."""
    import grpc
    from google.protobuf import json_format
    req_type, resp_type = env.pb()[signal_name]
    req = json_format.ParseDict(e2e._hex_to_base64(body), req_type())
    with grpc.insecure_channel("127.0.0.1:%d" % port) as ch:
        call = ch.unary_unary(e2e.GRPC_METHODS[signal_name], request_serializer=lambda r: r.SerializeToString(),
                              response_deserializer=resp_type.FromString)
        try:
            call(req, timeout=20, metadata=metadata)
        except grpc.RpcError as e:
            return e.code().name
    return "OK"


# --- Normalisation --------------------------------------------------------------------------------

# nginx writes the time of each request and the curl version into its lines.
NGINX_TIME = re.compile(r"\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}")
CURL_AGENT = re.compile(r"curl/[0-9.]+")


def normalise(text):
    return CURL_AGENT.sub("curl/<version>", NGINX_TIME.sub("<time>", text))


def sink_text(sink):
    """Every body the sink received, per signal path, as indented JSON with sorted keys."""
    out = {}
    for path in ("/v1/traces", "/v1/metrics", "/v1/logs"):
        out[path] = [normalise(json.dumps(b, indent=1, sort_keys=True)) for b in sink.received(path)]
    return out


def compare(env, name, actual):
    path = os.path.join(TESTDATA, name)
    if env.update:
        with open(path, "w") as f:
            f.write(actual)
        log("updated", path)
        return
    with open(path) as f:
        want = f.read()
    if want != actual:
        import difflib
        raise Fail("output differs from %s:\n%s" % (name, "".join(difflib.unified_diff(
            want.splitlines(True), actual.splitlines(True), name, "actual"))))


# --- Configuration --------------------------------------------------------------------------------

TRANSFORM = r"""  transform:
    trace_statements:
      - context: span
        statements:
          - set_semconv_span_name("1.37.0")
    metric_statements:
      - context: metric
        statements:
          - copy_metric(name="requests.gauge") where metric.name == "requests"
          - extract_count_metric(true) where metric.name == "latency"
      - context: metric
        conditions: ['name == "requests.gauge"']
        statements:
          - convert_sum_to_gauge()
    log_statements:
      - context: log
        conditions: ['IsMatch(body, "^[0-9]")']
        statements:
          - merge_maps(attributes, ParseCLF(body, "combined"), "upsert")
      - context: log
        conditions: ['IsMatch(body, "^[{]")']
        statements:
          - merge_maps(attributes, ParseJSON(body), "upsert")
"""

FILTERS = r"""  filter/ktl:
    traces:
      span:
        - 'attributes["drop"] == true'
    metrics:
      metric:
        - 'name == "debug.gauge"'
    logs:
      log_record:
        - 'attributes["clf.status"] == 404'
  filter/inferred:
    metric_conditions:
      - conditions:
          - 'metric.name == "latency"'
    log_conditions:
      - conditions:
          - 'log.attributes["level"] == "debug"'
  filter/legacy:
    logs:
      exclude:
        match_type: regexp
        bodies:
          - '.*HEAD /.*'
"""


def pipeline_config(gp, hp, mp, sink_port):
    processors = "[transform, filter/ktl, filter/inferred]"
    return ("receivers:\n" + e2e.receiver_config(gp, hp) + "processors:\n" + TRANSFORM + FILTERS +
            "exporters:\n  debug:\n    verbosity: detailed\n    sampling_initial: 1000000\n"
            "  otlp_http:\n    endpoint: http://127.0.0.1:%d\n    encoding: json\n" % sink_port +
            "    sending_queue:\n      enabled: false\n    retry_on_failure:\n      enabled: false\n"
            "service:\n  telemetry:\n    logs:\n      sampling:\n        enabled: false\n"
            "    metrics:\n      level: detailed\n      readers:\n        - pull:\n            exporter:\n"
            "              prometheus:\n                host: 127.0.0.1\n                port: %d\n" % mp +
            "  pipelines:\n"
            "    traces:\n      receivers: [otlp]\n      processors: %s\n      exporters: [debug, otlp_http]\n"
            % processors +
            "    metrics:\n      receivers: [otlp]\n      processors: %s\n      exporters: [debug, otlp_http]\n"
            % processors +
            "    logs:\n      receivers: [otlp]\n      processors: [transform, filter/ktl, filter/inferred, "
            "filter/legacy]\n      exporters: [debug, otlp_http]\n")


def test_pipeline(env):
    env.need(receivers=["otlp"], processors=["transform", "filter"], exporters=["debug", "otlp_http"])
    require_program("curl")
    env.pb()
    nginx = Nginx(env)
    nginx.request("/api/users?id=7", "curl/7.88.1")
    nginx.request("/missing", "Mozilla/5.0 (X11; Linux x86_64)")
    subprocess.run(["curl", "-sS", "-o", "/dev/null", "-I", "http://127.0.0.1:%d/" % nginx.port], check=True,
                   timeout=20)
    access = nginx.lines()
    if len(access) != 3:
        raise Fail("nginx wrote %d lines, not 3: %r" % (len(access), access))

    # The legacy log filter runs as itself, then through the bridge to KTL: the same output.
    for gates in ([], ["--feature-gates=filter.filterlog.useKTLBridge"]):
        run_pipeline(env, access, gates)


def run_pipeline(env, access, extra_args):
    sink = Sink()
    env.cleanups.append(sink.close)
    gp, hp, mp = free_port(), free_port(), free_port()
    name = "col-bridge" if extra_args else "col"
    col = Collector(env, name, pipeline_config(gp, hp, mp, sink.port), extra_args).start()

    # Traces over gRPC, metrics over curl, logs both ways: nginx lines over gRPC, JSON over curl.
    if send_grpc_json(env, gp, "traces", traces_request()) != "OK":
        raise Fail("gRPC export of traces failed")
    code, text = post_json(hp, "/v1/metrics", metrics_request())
    if code != "200":
        raise Fail("metrics export answered %s: %s" % (code, text))
    if send_grpc_json(env, gp, "logs", logs_request(access)) != "OK":
        raise Fail("gRPC export of the nginx lines failed")
    code, text = post_json(hp, "/v1/logs", logs_request(['{"level":"info","user":"ann","n":3}',
                                                         '{"level":"debug","user":"bob"}']))
    if code != "200":
        raise Fail("logs export answered %s: %s" % (code, text))

    wait_for("the sink to receive every export", lambda: len(sink.received("/v1/logs")) >= 2 and
             sink.received("/v1/traces") and sink.received("/v1/metrics"), 30)
    time.sleep(0.5)
    blocks = e2e.debug_blocks(col.output())
    compare(env, "transform_debug.golden", normalise("\n".join(blocks) + "\n"))
    texts = sink_text(sink)
    compare(env, "transform_sink.golden",
            "".join("=== %s\n%s\n" % (p, "\n".join(bodies)) for p, bodies in texts.items()))

    # The filter counters per filter id: 1 span, 1 data point (debug.gauge) by filter/ktl and 1 data
    # point (latency) by filter/inferred, log records: the 404 line (ktl), the debug JSON
    # (inferred), the HEAD line (legacy).
    _, samples = e2e.scrape(mp)
    want = [("kescol_processor_filter_spans.filtered", "filter/ktl", 1),
            ("kescol_processor_filter_datapoints.filtered", "filter/ktl", 1),
            ("kescol_processor_filter_datapoints.filtered", "filter/inferred", 1),
            ("kescol_processor_filter_logs.filtered", "filter/ktl", 1),
            ("kescol_processor_filter_logs.filtered", "filter/inferred", 1),
            ("kescol_processor_filter_logs.filtered", "filter/legacy", 1)]
    problems = []
    for name, fid, n in want:
        prom = name.replace(".", "_")
        got = e2e.metric_sum(samples, prom, filter=fid)
        if got != n:
            problems.append("%s{filter=%s} = %r, want %d" % (prom, fid, got, n))
    if problems:
        raise Fail("filter counters:\n" + "\n".join(problems) + "\n" +
                   "\n".join("%s %s %s" % s for s in samples if "filter" in s[0]))
    col.stop()


def test_error_modes(env):
    env.need(receivers=["otlp"], processors=["transform"], exporters=["otlp_http"])
    require_program("curl")
    env.pb()
    for mode in ("propagate", "ignore"):
        sink = Sink()
        env.cleanups.append(sink.close)
        gp, hp = free_port(), free_port()
        cfg = ("receivers:\n" + e2e.receiver_config(gp, hp) +
               "processors:\n  transform:\n    error_mode: %s\n    log_statements:\n"
               "      - 'set(log.attributes[\"n\"], ParseJSON(log.body))'\n" % mode +
               "exporters:\n  otlp_http:\n    endpoint: http://127.0.0.1:%d\n    encoding: json\n" % sink.port +
               "    sending_queue:\n      enabled: false\n    retry_on_failure:\n      enabled: false\n"
               "service:\n" + e2e.NO_OWN_METRICS +
               "  pipelines:\n    logs:\n      receivers: [otlp]\n      processors: [transform]\n"
               "      exporters: [otlp_http]\n")
        col = Collector(env, "col-" + mode, cfg).start()
        code, text = post_json(hp, "/v1/logs", logs_request(["not a number"]))
        grpc_code = send_grpc_json(env, gp, "logs", logs_request(["not a number"]))
        if mode == "propagate":
            if code == "200" or grpc_code == "OK":
                raise Fail("propagate: the client got HTTP %s and gRPC %s, not errors" % (code, grpc_code))
            time.sleep(1)
            if sink.received("/v1/logs"):
                raise Fail("propagate: the sink received %r" % sink.received("/v1/logs"))
            if "failed processing logs" not in col.stderr():
                raise Fail("propagate: no \"failed processing logs\" entry:\n" + col.stderr())
        else:
            if code != "200" or grpc_code != "OK":
                raise Fail("ignore: the client got HTTP %s (%s) and gRPC %s" % (code, text, grpc_code))
            got = wait_for("the sink to receive both exports", lambda: len(sink.received("/v1/logs")) >= 2 and
                           sink.received("/v1/logs"), 30)
            for body in got:
                record = body["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0]
                if record.get("attributes") or record["body"] != {"stringValue": "not a number"}:
                    raise Fail("ignore: the record changed: %r" % record)
            if "failed to execute statement" not in col.stderr():
                raise Fail("ignore: no warning \"failed to execute statement\":\n" + col.stderr())
        col.stop()


TESTS = {"pipeline": test_pipeline, "error-modes": test_error_modes}


if __name__ == "__main__":
    sys.exit(e2e.main(TESTS, "kes_e2e_transform_"))
