#!/usr/bin/env python3
"""End-to-end tests that drive the kescol binary on 127.0.0.1.

  e2e.py <test> --kescol <binary> --protoc <protoc> --proto-dir <dir of the OTLP .proto files>
         [--update]

Tests:
  direct          one collector: OTLP receiver -> memory_limiter -> batch -> forward connector ->
                  debug exporter (profiles: receiver -> debug exporter); data sent over gRPC,
                  OTLP/HTTP protobuf and OTLP/HTTP JSON; the debug output is compared with the
                  golden file testdata/pipeline.golden
  chain-grpc      collector A (OTLP receiver -> batch -> otlp exporter) feeding collector B
                  (OTLP receiver -> debug exporter); B's output is compared with the same golden file
  chain-http-json the same with A exporting through otlphttp with encoding json
  restart         B stops while A queues the data, B comes back on the same port, everything A
                  accepted arrives (A exporting over gRPC)
  restart-http    the same with A exporting through otlphttp (encoding json)
  batch-split     3000 spans through A's batch processor (at most 150 per batch) and gRPC exporter
                  all reach B, none in a larger batch
  self-metrics    the collector's own metrics scraped by a Prometheus server and checked by promtool
  validate-cycle  validate of a configuration whose pipelines form a cycle
  overload-processor
                  threads post large traces over OTLP/HTTP and gRPC to a collector whose
                  memory_limiter processor guards an exporter queue towards a stalled sink: refusals
                  are 503 and UNAVAILABLE, resident memory stays under the limit plus a margin, the
                  refusal counters move, a small export passes again once the sink drains the queue
  overload-extension
                  the same with the memory_limiter extension as the receiver's middleware: 429 and
                  RESOURCE_EXHAUSTED with a RetryInfo, refused before the receiver counts anything
  editing-processors
                  OTLP receiver -> attributes -> resource -> span -> debug exporter: one trace batch
                  over OTLP/HTTP JSON comes out with the actions' and the renaming's results

Exit codes: 0 passed, 1 failed, 77 skipped (a component is not compiled in; a tool or Python module
is missing, which under CI=true is a failure instead: tools/testmain/peer.py).
--update rewrites the golden files from the actual output instead of comparing.
Every child process is killed when the test ends, also when the test itself is killed.
"""
import argparse
import base64
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testmain"))
from peer import SKIP, MissingPeer, missing_peer_exit, record_skip, require_program  # noqa: E402

TESTDATA = os.path.join(HERE, "testdata")
SIGNALS = ["traces", "metrics", "logs", "profiles"]
HTTP_PATHS = {"traces": "/v1/traces", "metrics": "/v1/metrics", "logs": "/v1/logs",
              "profiles": "/v1development/profiles"}
GRPC_METHODS = {
    "traces": "/zuvudazeviziz.proto.collector.trace.v1.TraceService/Export",
    "metrics": "/zuvudazeviziz.proto.collector.metrics.v1.MetricsService/Export",
    "logs": "/zuvudazeviziz.proto.collector.logs.v1.LogsService/Export",
    "profiles": "/zuvudazeviziz.proto.collector.profiles.v1development.ProfilesService/Export",
}
# The OTLP/JSON keys whose values are hex-encoded bytes (protobuf's JSON mapping uses base64).
HEX_KEYS = {"traceId", "spanId", "parentSpanId", "profileId"}
# The summary line the debug exporter logs before the rendered data of every batch.
SUMMARY = {"traces": "Traces", "metrics": "Metrics", "logs": "Logs", "profiles": "Profiles"}
PROFILES_GATE = "service.profilesSupport"


class Skip(Exception):
    """The test needs a component that is not compiled into kescol."""


class Fail(Exception):
    pass


def log(*args):
    print(*args, flush=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, pred, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise Fail("timed out after %ss waiting for %s" % (timeout, what))
        time.sleep(interval)


_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    # PR_SET_PDEATHSIG: a child outlives neither this script nor a test runner that kills it.
    _libc.prctl(1, signal.SIGKILL, 0, 0, 0)


class Children:
    """Every process this test starts; all of them are killed at the end."""

    def __init__(self):
        self.procs = []

    def start(self, argv, out_path, err_path, **kw):
        out = open(out_path, "wb")
        err = open(err_path, "wb")
        p = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                             preexec_fn=_die_with_parent, **kw)
        out.close()
        err.close()
        self.procs.append(p)
        return p

    def kill_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass


class Env:
    def __init__(self, args):
        self.kescol = args.kescol
        self.protoc = args.protoc
        self.proto_dir = args.proto_dir
        self.update = args.update
        self.dir = tempfile.mkdtemp(prefix="kescol_e2e_")
        self.children = Children()
        self.cleanups = []  # run at the end, latest first, once the children are killed
        self._components = None
        self._pb = None

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        p = self.path(name)
        with open(p, "w") as f:
            f.write(text)
        return p

    def run(self, args, timeout=60):
        r = subprocess.run([self.kescol] + args, capture_output=True, timeout=timeout, text=True,
                           preexec_fn=_die_with_parent)
        return r.returncode, r.stdout, r.stderr

    def components(self):
        """The component names of `kescol components`, by kind."""
        if self._components is None:
            code, out, err = self.run(["components"])
            if code != 0:
                raise Fail("kescol components failed with %d: %s" % (code, err))
            kinds, kind = {}, None
            for line in out.splitlines():
                m = re.match(r"^(\w+):\s*$", line)
                if m:
                    kind = m.group(1)
                    kinds.setdefault(kind, set())
                    continue
                m = re.match(r"^\s*- name: (\S+)\s*$", line)
                if m and kind:
                    kinds[kind].add(m.group(1))
            self._components = kinds
        return self._components

    def need(self, **wanted):
        """Skips the test unless every named component is compiled in."""
        have = self.components()
        missing = ["%s %s" % (kind[:-1], n) for kind, names in wanted.items() for n in names
                   if n not in have.get(kind, set())]
        if missing:
            raise Skip("not in `kescol components` yet: " + ", ".join(missing))

    def pick(self, kind, *names):
        """The first of names (a type and its older aliases) that is compiled in; skips otherwise."""
        have = self.components().get(kind, set())
        for n in names:
            if n in have:
                return n
        raise Skip("not in `kescol components` yet: %s %s" % (kind[:-1], " / ".join(names)))

    def pb(self):
        """The Python modules protoc generates from the OTLP .proto files, and grpc."""
        if self._pb is None:
            try:
                import grpc  # noqa: F401
                import google.protobuf  # noqa: F401
            except ImportError as e:
                raise MissingPeer("python3-grpcio / python3-protobuf missing: %s" % e)
            out = self.path("pb")
            os.makedirs(out)
            protos = [os.path.join(self.proto_dir, f) for f in sorted(os.listdir(self.proto_dir))
                      if f.endswith(".proto")]
            r = subprocess.run([self.protoc, "-I" + self.proto_dir, "--python_out=" + out] + protos,
                               capture_output=True, text=True, timeout=60)
            if r.returncode != 0:
                raise MissingPeer("protoc could not generate the Python modules: " + r.stderr)
            sys.path.insert(0, out)
            import trace_service_pb2
            import metrics_service_pb2
            import logs_service_pb2
            import profiles_service_pb2
            self._pb = {
                "traces": (trace_service_pb2.ExportTraceServiceRequest, trace_service_pb2.ExportTraceServiceResponse),
                "metrics": (metrics_service_pb2.ExportMetricsServiceRequest,
                            metrics_service_pb2.ExportMetricsServiceResponse),
                "logs": (logs_service_pb2.ExportLogsServiceRequest, logs_service_pb2.ExportLogsServiceResponse),
                "profiles": (profiles_service_pb2.ExportProfilesServiceRequest,
                             profiles_service_pb2.ExportProfilesServiceResponse),
            }
        return self._pb

    def close(self):
        self.children.kill_all()
        while self.cleanups:
            self.cleanups.pop()()
        if os.environ.get("KES_E2E_KEEP"):
            log("kept", self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


# --- Collectors -----------------------------------------------------------------------------------

class Collector:
    def __init__(self, env, name, config, extra_args=(), child_env=None):
        self.env = env
        self.name = name
        self.config_path = env.write(name + ".yaml", config)
        self.extra_args = list(extra_args)
        self.child_env = child_env
        self.proc = None
        self.runs = 0

    def start(self):
        self.runs += 1
        base = self.env.path("%s.%d" % (self.name, self.runs))
        self.out_path, self.err_path = base + ".out", base + ".err"
        self.proc = self.env.children.start([self.env.kescol, "--config", self.config_path] + self.extra_args,
                                            self.out_path, self.err_path, env=self.child_env)
        try:
            wait_for("%s to log \"Everything is ready.\"" % self.name,
                     lambda: "Everything is ready." in self.stderr() or self.proc.poll() is not None, 60)
        except Fail:
            raise Fail("%s did not become ready:\n%s" % (self.name, self.stderr()))
        if self.proc.poll() is not None:
            raise Fail("%s exited with %s while starting:\n%s" % (self.name, self.proc.returncode, self.stderr()))
        return self

    def stop(self, sig=signal.SIGTERM, timeout=30):
        self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Fail("%s did not exit within %ss of signal %s:\n%s" % (self.name, timeout, sig, self.stderr()))
        if code != 0:
            raise Fail("%s exited with %d on signal %s:\n%s" % (self.name, code, sig, self.stderr()))

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def output(self, run=None):
        """Standard output and error of the given run (default: the latest)."""
        base = self.env.path("%s.%d" % (self.name, run or self.runs))
        text = ""
        for suffix in (".out", ".err"):
            with open(base + suffix, errors="replace") as f:
                text += f.read()
        return text

    def all_output(self):
        return "".join(self.output(r) for r in range(1, self.runs + 1))


def receiver_config(grpc_port, http_port=None):
    s = "  otlp:\n    protocols:\n      grpc:\n        endpoint: 127.0.0.1:%d\n" % grpc_port
    if http_port:
        s += "      http:\n        endpoint: 127.0.0.1:%d\n" % http_port
    return s


def pipelines(signals, receivers, processors, exporters):
    s = "  pipelines:\n"
    for sig in signals:
        s += "    %s:\n      receivers: [%s]\n" % (sig, ", ".join(receivers))
        if processors and sig != "profiles":  # the batch processor carries no profiles
            s += "      processors: [%s]\n" % ", ".join(processors)
        s += "      exporters: [%s]\n" % ", ".join(exporters)
    return s


# The collector's own metrics are off (their default endpoint is a fixed port), and its logger
# does not sample (the debug exporter writes through it: every batch must show).
NO_OWN_METRICS = ("  telemetry:\n    logs:\n      sampling:\n        enabled: false\n"
                  "    metrics:\n      level: none\n")


def collector_args(signals):
    return ["--feature-gates=" + PROFILES_GATE] if "profiles" in signals else []


def debug_collector_config(grpc_port, http_port, signals):
    cfg = "receivers:\n" + receiver_config(grpc_port, http_port)
    cfg += "exporters:\n  debug:\n    verbosity: detailed\n    sampling_initial: 1000000\n"
    cfg += "service:\n" + NO_OWN_METRICS + pipelines(signals, ["otlp"], [], ["debug"])
    return cfg


def supported_signals(env, need_exporter=None):
    """The signals the pipelines can carry: profiles only when the binary accepts a profiles
    pipeline (behind its feature gate) from the OTLP receiver to the given exporter."""
    name = need_exporter or "debug"
    exporter = name + ":\n" + EXPORTER_CONFIG.get(name, lambda g, h: "    verbosity: detailed\n")(1, 1)
    cfg = ("receivers:\n" + receiver_config(free_port()) + "exporters:\n  " + exporter + "service:\n" +
           pipelines(["profiles"], ["otlp"], [], [name]))
    code, _, err = env.run(["validate", "--config", env.write("profiles-probe.yaml", cfg)] + collector_args(["profiles"]))
    if code == 0:
        return SIGNALS
    log("profiles left out: a profiles pipeline does not validate: " + err.strip())
    return SIGNALS[:3]


# --- Sending --------------------------------------------------------------------------------------

def fixture(signal_name, channel):
    with open(os.path.join(TESTDATA, signal_name + ".json")) as f:
        return f.read().replace("@CHANNEL@", channel)


def _hex_to_base64(node):
    if isinstance(node, dict):
        return {k: (base64.b64encode(bytes.fromhex(v)).decode() if k in HEX_KEYS and isinstance(v, str)
                    else _hex_to_base64(v)) for k, v in node.items()}
    if isinstance(node, list):
        return [_hex_to_base64(x) for x in node]
    return node


def request_of(env, signal_name, channel):
    from google.protobuf import json_format
    req_type, _ = env.pb()[signal_name]
    return json_format.ParseDict(_hex_to_base64(json.loads(fixture(signal_name, channel))), req_type())


def send_grpc(env, port, signal_name, req):
    import grpc
    _, resp_type = env.pb()[signal_name]
    with grpc.insecure_channel("127.0.0.1:%d" % port) as ch:
        call = ch.unary_unary(GRPC_METHODS[signal_name], request_serializer=lambda r: r.SerializeToString(),
                              response_deserializer=resp_type.FromString)
        try:
            resp = call(req, timeout=20)
        except grpc.RpcError as e:
            raise Fail("gRPC export of %s failed: %s %s" % (signal_name, e.code().name, e.details()))
    if resp.HasField("partial_success") and resp.partial_success.error_message:
        raise Fail("gRPC export of %s partially failed: %s" % (signal_name, resp.partial_success))


def send_http(env, port, signal_name, body, content_type):
    body_path = env.path("body-%s-%d" % (signal_name, time.monotonic_ns()))
    with open(body_path, "wb") as f:
        f.write(body)
    r = subprocess.run(["curl", "-sS", "--max-time", "20", "-o", body_path + ".resp", "-w", "%{http_code}",
                        "-H", "Content-Type: " + content_type, "--data-binary", "@" + body_path,
                        "http://127.0.0.1:%d%s" % (port, HTTP_PATHS[signal_name])],
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0 or r.stdout != "200":
        with open(body_path + ".resp", "rb") as f:
            resp = f.read()
        raise Fail("curl POST %s (%s) gave %s (curl exit %d %s): %r" % (HTTP_PATHS[signal_name], content_type,
                                                                        r.stdout, r.returncode, r.stderr, resp))


def send(env, channel, grpc_port, http_port, signal_name):
    if channel == "grpc":
        send_grpc(env, grpc_port, signal_name, request_of(env, signal_name, channel))
    elif channel == "http-protobuf":
        send_http(env, http_port, signal_name, request_of(env, signal_name, channel).SerializeToString(),
                  "application/x-protobuf")
    else:
        send_http(env, http_port, signal_name, fixture(signal_name, channel).encode(), "application/json")


# --- Debug output ---------------------------------------------------------------------------------

# A log line starts with the time stamp the logger writes.
ENTRY_START = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:?\d\d)\t")
# The caller column the logger writes after the level ("dir/file.cc:42") unless told not to.
CALLER = re.compile(r"^[^\s]+:\d+$")


def log_entries(text):
    """The logger's entries: a time-stamped first line and the lines that continue it."""
    entries = []
    for line in text.splitlines():
        if ENTRY_START.match(line) or not entries:
            entries.append([line])
        else:
            entries[-1].append(line)
    return entries


def debug_blocks(text):
    """The debug exporter's output, normalized: the summary line of each batch (message and counts,
    without time stamp and resource) and the rendered data that follows it."""
    blocks = []
    for entry in log_entries(text):
        last = entry[-1]
        m = re.search(r"\t(\{.*\})$", last)
        if not m:
            continue
        try:
            fields = json.loads(m.group(1))
        except ValueError:
            continue
        if fields.get("kescol.component.id") != "debug":
            continue
        lines = entry[:-1] + [last[:m.start()]]
        level_and_message = ENTRY_START.sub("", lines[0]).split("\t", 1)
        first = level_and_message[-1]
        caller_and_message = first.split("\t", 1)
        if len(caller_and_message) == 2 and CALLER.match(caller_and_message[0]):
            first = caller_and_message[1]
        message = "\n".join([first] + lines[1:]).rstrip("\n")
        if message in SUMMARY.values():
            counts = ", ".join("%s=%s" % (k, v) for k, v in fields.items()
                               if k != "resource" and not k.startswith("kescol."))
            blocks.append(message + " " + counts)
        else:
            blocks.append(message)
    return blocks


def wait_debug(collector, signal_name, marker, seen, timeout=30):
    """Waits until the collector printed a new batch holding marker; returns the new blocks."""
    def new_blocks():
        blocks = debug_blocks(collector.output())[seen[0]:]
        return blocks if any(marker in b for b in blocks if b.split(" ")[0] not in SUMMARY.values()) else None
    try:
        wait_for("%s output of %s holding %r" % (collector.name, signal_name, marker), new_blocks, timeout)
    except Fail as e:
        raise Fail("%s; output so far:\n%s" % (e, collector.output()[-6000:]))
    time.sleep(0.2)  # the rest of an entry still being written
    blocks = new_blocks()
    seen[0] += len(blocks)
    return blocks


MARKERS = {"traces": "e2e-span-%s", "metrics": "e2e.gauge.%s", "logs": "e2e-log-%s", "profiles": "e2e.channel: Str(%s)"}


def transcript(env, send_to, sink, channels, signals):
    """Sends every signal over every channel, one at a time; the sink's output per send."""
    seen = [len(debug_blocks(sink.output()))]
    sections = {}
    for channel in channels:
        for sig in signals:
            send(env, channel, send_to[0], send_to[1], sig)
            blocks = wait_debug(sink, sig, MARKERS[sig] % channel, seen)
            sections["%s %s" % (channel, sig)] = "\n".join(blocks) + "\n"
    return sections


def compare_golden(env, name, sections):
    """Compares the sections with those of the golden file (which may hold more: signals this
    binary cannot carry yet)."""
    path = os.path.join(TESTDATA, name)
    if env.update:
        with open(path, "w") as f:
            f.write("".join("=== %s\n%s" % kv for kv in sections.items()))
        log("updated", path)
        return
    with open(path) as f:
        golden = {}
        for chunk in f.read().split("=== ")[1:]:
            head, _, body = chunk.partition("\n")
            golden[head] = body
    problems = []
    for head, actual in sections.items():
        want = golden.get(head)
        if want is None:
            problems.append("no section %r in %s" % (head, name))
        elif want != actual:
            import difflib
            problems.append("".join(difflib.unified_diff(want.splitlines(True), actual.splitlines(True),
                                                         name + ": " + head, "actual")))
    left = sorted(set(golden) - set(sections))
    if left:
        log("not checked (signal not carried by this build):", ", ".join(left))
    if problems:
        raise Fail("output differs from the golden file:\n" + "\n".join(problems))


# --- Tests ----------------------------------------------------------------------------------------

CHANNELS = ["grpc", "http-protobuf", "http-json"]


# Processor settings the tests use: a short batch timeout, a memory limit no test comes near.
PROCESSOR_CONFIG = {
    "batch": "  batch:\n    timeout: 100ms\n",
    "memory_limiter": "  memory_limiter:\n    check_interval: 1s\n    limit_mib: 16000\n    spike_limit_mib: 1000\n",
}


def test_direct(env):
    """otlp -> memory_limiter -> batch -> forward connector -> debug (profiles: otlp -> debug)."""
    env.need(receivers=["otlp"], processors=["batch", "memory_limiter"], exporters=["debug"],
             connectors=["forward"])
    env.pb()
    signals = supported_signals(env)
    gp, hp = free_port(), free_port()
    cfg = ("receivers:\n" + receiver_config(gp, hp) + "processors:\n" + PROCESSOR_CONFIG["memory_limiter"] +
           PROCESSOR_CONFIG["batch"] + "connectors:\n  forward: {}\n" +
           "exporters:\n  debug:\n    verbosity: detailed\n    sampling_initial: 1000000\n" +
           "service:\n" + NO_OWN_METRICS + "  pipelines:\n")
    for sig in signals:
        if sig == "profiles":
            cfg += "    profiles:\n      receivers: [otlp]\n      exporters: [debug]\n"
            continue
        cfg += ("    %s/in:\n      receivers: [otlp]\n      processors: [memory_limiter, batch]\n"
                "      exporters: [forward]\n" % sig)
        cfg += "    %s/out:\n      receivers: [forward]\n      exporters: [debug]\n" % sig
    b = Collector(env, "single", cfg, collector_args(signals)).start()
    compare_golden(env, "pipeline.golden", transcript(env, (gp, hp), b, CHANNELS, signals))
    b.stop()


def grpc_exporter_config(grpc_port, _):
    return "    endpoint: 127.0.0.1:%d\n    tls:\n      insecure: true\n" % grpc_port


def http_json_exporter_config(_, http_port):
    return "    endpoint: http://127.0.0.1:%d\n    encoding: json\n" % http_port


# The exporter types and their older names.
GRPC_EXPORTER = ("otlp_grpc", "otlp")
HTTP_EXPORTER = ("otlp_http", "otlphttp")
EXPORTER_CONFIG = {n: grpc_exporter_config for n in GRPC_EXPORTER}
EXPORTER_CONFIG.update({n: http_json_exporter_config for n in HTTP_EXPORTER})


def chain(env, exporter_names):
    env.need(receivers=["otlp"], processors=["batch"], exporters=["debug"])
    exporter_name = env.pick("exporters", *exporter_names)
    exporter_cfg = EXPORTER_CONFIG[exporter_name]
    env.pb()
    signals = supported_signals(env, exporter_name)
    args = collector_args(signals)
    bg, bh = free_port(), free_port()
    b = Collector(env, "B", debug_collector_config(bg, bh, signals), args).start()
    ag, ah = free_port(), free_port()
    a_cfg = ("receivers:\n" + receiver_config(ag, ah) + "processors:\n" + PROCESSOR_CONFIG["batch"] +
             "exporters:\n  " + exporter_name + ":\n" + exporter_cfg(bg, bh) +
             "service:\n" + NO_OWN_METRICS + pipelines(signals, ["otlp"], ["batch"], [exporter_name]))
    a = Collector(env, "A", a_cfg, args).start()
    compare_golden(env, "pipeline.golden", transcript(env, (ag, ah), b, CHANNELS, signals))
    a.stop()
    b.stop()


def test_chain_grpc(env):
    chain(env, GRPC_EXPORTER)


def test_chain_http_json(env):
    chain(env, HTTP_EXPORTER)


def test_restart(env):
    restart(env, GRPC_EXPORTER)


def test_restart_http(env):
    restart(env, HTTP_EXPORTER)


def restart(env, exporter_names):
    env.need(receivers=["otlp"], exporters=["debug"])
    exporter = env.pick("exporters", *exporter_names)
    env.pb()
    signals = ["traces", "logs"]
    bg, bh = free_port(), free_port()
    b = Collector(env, "B", debug_collector_config(bg, bh, signals)).start()
    ag = free_port()
    a_cfg = ("receivers:\n" + receiver_config(ag) +
             "exporters:\n  " + exporter + ":\n" + EXPORTER_CONFIG[exporter](bg, bh) +
             "    timeout: 2s\n"
             "    sending_queue:\n      enabled: true\n      queue_size: 100\n"
             "    retry_on_failure:\n      enabled: true\n      initial_interval: 100ms\n"
             "      max_interval: 1s\n      max_elapsed_time: 60s\n" +
             "service:\n" + NO_OWN_METRICS + pipelines(signals, ["otlp"], [], [exporter]))
    a = Collector(env, "A", a_cfg).start()

    def span_req(name):
        req = request_of(env, "traces", "restart")
        req.resource_spans[0].scope_spans[0].spans[0].name = name
        del req.resource_spans[0].scope_spans[0].spans[1:]
        return req

    def log_req(body):
        req = request_of(env, "logs", "restart")
        req.resource_logs[0].scope_logs[0].log_records[0].body.string_value = body
        del req.resource_logs[0].scope_logs[0].log_records[1:]
        return req

    def delivered():
        text = b.all_output()
        return set(re.findall(r"\b(restart-(?:span|log)-\d+)\b", text))

    send_grpc(env, ag, "traces", span_req("restart-span-0"))
    wait_for("the first span at B", lambda: "restart-span-0" in delivered(), 30)

    b.stop()
    sent = {"restart-span-0"}
    for i in range(1, 6):
        send_grpc(env, ag, "traces", span_req("restart-span-%d" % i))
        send_grpc(env, ag, "logs", log_req("restart-log-%d" % i))
        sent |= {"restart-span-%d" % i, "restart-log-%d" % i}
    time.sleep(1)  # a few failed attempts while B is away
    if a.proc.poll() is not None:
        raise Fail("A exited while B was away:\n" + a.stderr())

    b.start()
    try:
        wait_for("everything A accepted to reach B again", lambda: sent <= delivered(), 60)
    except Fail as e:
        raise Fail("%s: missing %s\nA:\n%s" % (e, sorted(sent - delivered()), a.stderr()[-4000:]))
    a.stop()
    b.stop()


def test_batch_split(env):
    """3 x 1000 spans through A's batch processor (batches of 100, at most 150) and gRPC exporter:
    B gets every span, in batches no larger than the maximum."""
    env.need(receivers=["otlp"], processors=["batch"], exporters=["debug"])
    exporter = env.pick("exporters", *GRPC_EXPORTER)
    env.pb()
    bg = free_port()
    b_cfg = debug_collector_config(bg, None, ["traces"]).replace("verbosity: detailed", "verbosity: basic")
    b = Collector(env, "B", b_cfg).start()
    ag = free_port()
    a_cfg = ("receivers:\n" + receiver_config(ag) +
             "processors:\n  batch:\n    timeout: 200ms\n    send_batch_size: 100\n    send_batch_max_size: 150\n" +
             "exporters:\n  " + exporter + ":\n" + grpc_exporter_config(bg, None) +
             "service:\n" + NO_OWN_METRICS + pipelines(["traces"], ["otlp"], ["batch"], [exporter]))
    a = Collector(env, "A", a_cfg).start()
    for r in range(3):
        req = request_of(env, "traces", "split")
        spans = req.resource_spans[0].scope_spans[0].spans
        template = type(spans[0])()
        template.CopyFrom(spans[0])
        del spans[:]
        for i in range(1000):
            s = spans.add()
            s.CopyFrom(template)
            s.name = "split-%d-%d" % (r, i)
        send_grpc(env, ag, "traces", req)

    def sizes():
        return [int(n) for n in re.findall(r'"spans":\s*(\d+)', b.output())]
    try:
        wait_for("3000 spans at B", lambda: sum(sizes()) >= 3000, 60)
    except Fail as e:
        raise Fail("%s: got %d in batches %s" % (e, sum(sizes()), sizes()))
    a.stop()
    b.stop()
    if sum(sizes()) != 3000 or max(sizes()) > 150:
        raise Fail("B got %d spans in batches %s; want 3000 in batches of at most 150" % (sum(sizes()), sizes()))


def test_self_metrics(env):
    env.need(receivers=["otlp"], exporters=["debug"])
    for tool in ("prometheus", "promtool", "curl"):
        require_program(tool)
    mp = free_port()
    cfg = ("receivers:\n" + receiver_config(free_port()) + "exporters:\n  debug: {}\n"
           "service:\n  telemetry:\n    metrics:\n      level: detailed\n      readers:\n"
           "        - pull:\n            exporter:\n              prometheus:\n"
           "                host: 127.0.0.1\n                port: %d\n" % mp +
           pipelines(["traces"], ["otlp"], [], ["debug"]))
    col = Collector(env, "col", cfg).start()

    # The exposition itself.
    scrape = env.path("scrape.txt")
    r = subprocess.run(["curl", "-sS", "--max-time", "10", "-o", scrape, "-w", "%{http_code}",
                        "http://127.0.0.1:%d/metrics" % mp], capture_output=True, text=True, timeout=20)
    if r.stdout != "200":
        raise Fail("scraping the collector gave %s: %s" % (r.stdout, r.stderr))
    with open(scrape) as f:
        exposition = f.read()
    if "kescol_process_uptime" not in exposition:
        raise Fail("kescol_process_uptime missing from the exposition:\n" + exposition)
    with open(scrape) as f:
        pc = subprocess.run(["promtool", "check", "metrics"], stdin=f, capture_output=True, text=True, timeout=30)
    # Exit code 3 is a lint finding. Counters without "_total" are what the default
    # without_type_suffix asks for; any other finding, or an exposition that does not parse, fails.
    findings = [l for l in (pc.stdout + pc.stderr).splitlines() if l.strip()]
    expected = [l for l in findings if l.endswith('counter metrics should have "_total" suffix')]
    if pc.returncode == 3 and findings == expected:
        log("promtool: only the expected findings of without_type_suffix:", len(expected))
    elif pc.returncode != 0:
        raise Fail("promtool check metrics exited with %d:\n%s%s\nexposition:\n%s" % (
            pc.returncode, pc.stdout, pc.stderr, exposition))

    # A Prometheus server scraping it.
    pp = free_port()
    prom_cfg = env.write("prometheus.yml",
                         "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                         "scrape_configs:\n  - job_name: kescol\n    static_configs:\n"
                         "      - targets: ['127.0.0.1:%d']\n" % mp)
    storage = env.path("prom-data")
    os.makedirs(storage)
    prom = env.children.start(["prometheus", "--config.file=" + prom_cfg, "--storage.tsdb.path=" + storage,
                               "--web.listen-address=127.0.0.1:%d" % pp, "--log.level=warn"],
                              env.path("prom.out"), env.path("prom.err"))

    def query():
        if prom.poll() is not None:
            with open(env.path("prom.err")) as f:
                raise Fail("prometheus exited with %d:\n%s" % (prom.returncode, f.read()))
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (pp, urllib.parse.urlencode(
            {"query": '{__name__=~"kescol_process_uptime.*",job="kescol"}'}))
        try:
            with urllib.request.urlopen(url, timeout=5) as resp:
                d = json.load(resp)
        except OSError:
            return None
        return d["data"]["result"] if d.get("status") == "success" and d["data"]["result"] else None

    result = wait_for("Prometheus to hold kescol_process_uptime", query, 45, interval=0.5)
    value = float(result[0]["value"][1])
    if value < 0:
        raise Fail("kescol_process_uptime is negative: %r" % result)
    log("prometheus:", result[0]["metric"].get("__name__"), "=", value)
    col.stop()


def test_validate_cycle(env):
    env.need(receivers=["otlp"], processors=["batch"], exporters=["debug"], connectors=["forward"])
    cfg = env.write("cycle.yaml", "receivers:\n" + receiver_config(free_port()) +
                    "processors:\n  batch: {}\nconnectors:\n  forward: {}\nexporters:\n  debug: {}\n"
                    "service:\n  pipelines:\n    traces/in:\n      receivers: [otlp, forward]\n"
                    "      processors: [batch]\n      exporters: [forward, debug]\n")
    code, out, err = env.run(["validate", "--config", cfg])
    want = ('Error: failed to build pipelines: cycle detected: connector "forward" (traces to traces) -> '
            'processor "batch" in pipeline "traces/in" -> connector "forward" (traces to traces)\n')
    if (code, out, err) != (1, "", want):
        raise Fail("validate of a cycle: want exit 1, no output and\n  %r\ngot exit %d, stdout %r, stderr\n  %r" % (
            want, code, out, err))
    # The same pipelines without the loop back are valid.
    ok = env.write("nocycle.yaml", open(cfg).read().replace("receivers: [otlp, forward]", "receivers: [otlp]")
                   .replace("exporters: [forward, debug]", "exporters: [forward]") +
                   "    traces/out:\n      receivers: [forward]\n      exporters: [debug]\n")
    code, out, err = env.run(["validate", "--config", ok])
    if code != 0 or err:
        raise Fail("validate of the same pipelines without a cycle: exit %d: %s" % (code, err))


# --- Overload -------------------------------------------------------------------------------------

MIB = 1 << 20
# The load: threads posting the same large traces request over OTLP/HTTP and over gRPC.
OVERLOAD_SPANS = 1000            # spans per request
OVERLOAD_PAYLOAD = 2048          # bytes of one string attribute per span: about 2.3 MiB a request
OVERLOAD_HTTP_THREADS = 4
OVERLOAD_GRPC_THREADS = 3
# Limits above the collector's memory at rest (as its limiter reads it): the hard limit lies
# OVERLOAD_LIMIT_MIB above that reading, the soft limit, where refusals start,
# OVERLOAD_LIMIT_MIB - OVERLOAD_SPIKE_MIB above it.
OVERLOAD_LIMIT_MIB = 192
OVERLOAD_SPIKE_MIB = 96
# What the limiter's own readings (the memory it controls) may show above its hard limit: the
# requests decoded while in flight (the processor refuses after decoding) and what arrives between
# two checks, which grows when a loaded machine delays a check. Resident memory is bounded too, more
# loosely: in a release build the limiter reads the heap in use, and the allocator keeps freed
# request buffers (how many depends on how the threads interleave, so on the machine's load); it may
# hold up to OVERLOAD_LIMIT_MIB more than the heap at the limit plus OVERLOAD_MARGIN_MIB. Without a
# limiter the sending queue alone grows by hundreds of MiB a second under this load, and the load
# goes on until it offered more than either bound's room.
OVERLOAD_MARGIN_MIB = 128
# After both transports saw refusals the load goes on for at least OVERLOAD_HOLD_S seconds and
# until it has offered more than the room between the memory at rest and the resident ceiling
# (so that a collector taking everything in would cross it), for at most OVERLOAD_HOLD_MAX_S
# seconds.
OVERLOAD_HOLD_S = 2.0
OVERLOAD_HOLD_MAX_S = 15.0
REFUSED_TEXT = "data refused due to high memory usage"


def overload_child_env():
    """The environment of the collector under AddressSanitizer: a small quarantine, so that freed
    memory stops counting soon (the limiter reads resident memory there)."""
    e = dict(os.environ)
    opts = e.get("ASAN_OPTIONS", "")
    e["ASAN_OPTIONS"] = (opts + ":" if opts else "") + "quarantine_size_mb=16:thread_local_quarantine_size_kb=256"
    return e


def resident_bytes(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def pb_fields(data):
    """The fields of a protobuf message in wire format: number -> list of values (ints or bytes)."""
    out, i = {}, 0

    def varint():
        nonlocal i
        v, shift = 0, 0
        while True:
            b = data[i]
            i += 1
            v |= (b & 0x7f) << shift
            shift += 7
            if b < 0x80:
                return v
    while i < len(data):
        key = varint()
        num, wt = key >> 3, key & 7
        if wt == 0:
            val = varint()
        elif wt == 2:
            n = varint()
            val, i = data[i:i + n], i + n
        elif wt == 1:
            val, i = data[i:i + 8], i + 8
        elif wt == 5:
            val, i = data[i:i + 4], i + 4
        else:
            raise ValueError("wire type %d" % wt)
        out.setdefault(num, []).append(val)
    return out


def rpc_status(data):
    """A google.rpc.Status in wire format: (code, message, [(type url, value bytes)])."""
    f = pb_fields(data)
    details = []
    for any_bytes in f.get(3, []):
        a = pb_fields(any_bytes)
        details.append((a.get(1, [b""])[0].decode(), a.get(2, [b""])[0]))
    return f.get(1, [0])[0], f.get(2, [b""])[0].decode(errors="replace"), details


def scrape(port):
    """The collector's own metrics: (name, labels dict, value) per sample."""
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=10) as resp:
        text = resp.read().decode()
    samples = []
    for line in text.splitlines():
        m = re.match(r'^([a-zA-Z_:][\w:]*)(?:\{(.*)\})?\s+(\S+)', line)
        if not m:
            continue
        labels = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
        samples.append((m.group(1), labels, float(m.group(3))))
    return text, samples


def metric_sum(samples, name, **labels):
    """The sum of the samples of the named counter (with or without a _total suffix) whose labels
    hold the given ones; None when there is none."""
    vals = [v for n, l, v in samples if n in (name, name + "_total") and all(l.get(k) == x for k, x in labels.items())]
    return sum(vals) if vals else None


class StallingSink:
    """An OTLP/HTTP endpoint on 127.0.0.1 that holds every export until released and then
    answers it: while it stalls, the collector's sending queue keeps all it accepted."""

    def __init__(self):
        import http.server
        import threading
        self.released = threading.Event()
        self.lock = threading.Lock()
        self.answered = 0
        sink = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                left = int(self.headers.get("Content-Length") or 0)
                while left > 0:
                    chunk = self.rfile.read(min(left, 1 << 16))
                    if not chunk:
                        return
                    left -= len(chunk)
                sink.released.wait(90)
                with sink.lock:
                    sink.answered += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/x-protobuf")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1})
        self.thread.start()

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


class Load:
    """Threads posting one large body over OTLP/HTTP (protobuf) and over gRPC until stopped;
    tallies the answers and keeps the first answer of every kind."""

    def __init__(self, env, grpc_port, http_port, body):
        import threading
        self.env, self.grpc_port, self.http_port, self.body = env, grpc_port, http_port, body
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.http = {}     # status -> count
        self.grpc = {}     # code name -> count
        self.first = {}    # ("http", status) / ("grpc", code) -> what came back first
        self.errors = []   # transport errors
        self.sent_bytes = 0
        self.threads = ([threading.Thread(target=self.http_worker) for _ in range(OVERLOAD_HTTP_THREADS)] +
                        [threading.Thread(target=self.grpc_worker) for _ in range(OVERLOAD_GRPC_THREADS)])

    def start(self):
        for t in self.threads:
            t.start()
        return self

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join()

    def record(self, kind, key, detail):
        with self.lock:
            tally = self.http if kind == "http" else self.grpc
            tally[key] = tally.get(key, 0) + 1
            self.first.setdefault((kind, key), detail)
            self.sent_bytes += len(self.body)

    def count(self, kind, key):
        with self.lock:
            return (self.http if kind == "http" else self.grpc).get(key, 0)

    def http_worker(self):
        import http.client
        conn = None
        while not self.stopping.is_set():
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=30)
                conn.request("POST", HTTP_PATHS["traces"], self.body, {"Content-Type": "application/x-protobuf"})
                resp = conn.getresponse()
                data = resp.read()
                self.record("http", resp.status, (dict((k.lower(), v) for k, v in resp.getheaders()), data))
                if resp.will_close:
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException) as e:
                with self.lock:
                    self.errors.append("http: %r" % e)
                if conn is not None:
                    conn.close()
                conn = None
                time.sleep(0.05)
        if conn is not None:
            conn.close()

    def grpc_worker(self):
        import grpc
        with grpc.insecure_channel("127.0.0.1:%d" % self.grpc_port) as ch:
            call = ch.unary_unary(GRPC_METHODS["traces"])  # bytes in, bytes out
            while not self.stopping.is_set():
                try:
                    call(self.body, timeout=30)
                    self.record("grpc", "OK", None)
                except grpc.RpcError as e:
                    trailers = dict(e.trailing_metadata() or ())
                    self.record("grpc", e.code().name, (e.details(), trailers))
                    if e.code() not in (grpc.StatusCode.UNAVAILABLE, grpc.StatusCode.RESOURCE_EXHAUSTED):
                        with self.lock:
                            self.errors.append("grpc: %s %s" % (e.code().name, e.details()))
                        time.sleep(0.05)

    def summary(self):
        with self.lock:
            return "HTTP %s, gRPC %s, %d MiB sent, %d transport errors%s" % (
                dict(sorted(self.http.items())), dict(sorted(self.grpc.items())), self.sent_bytes // MIB,
                len(self.errors), (" (first: %s)" % self.errors[0]) if self.errors else "")


class MemorySampler:
    """Samples the resident memory of a process every few milliseconds, keeping the peak."""

    def __init__(self, pid):
        import threading
        self.pid = pid
        self.peak = 0
        self.samples = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stopping.is_set():
            v = resident_bytes(self.pid)
            if v is not None:
                self.peak = max(self.peak, v)
                self.samples += 1
            self.stopping.wait(0.01)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self.thread.join()


def big_traces_body(env):
    req = request_of(env, "traces", "overload")
    spans = req.resource_spans[0].scope_spans[0].spans
    template = type(spans[0])()
    template.CopyFrom(spans[0])
    payload = template.attributes.add()
    payload.key = "payload"
    payload.value.string_value = "p" * OVERLOAD_PAYLOAD
    del spans[:]
    for i in range(OVERLOAD_SPANS):
        s = spans.add()
        s.CopyFrom(template)
        s.name = "overload-%d" % i
    return req.SerializeToString()


def small_traces_body(env):
    return request_of(env, "traces", "recovery").SerializeToString()


def small_export(env, grpc_port, http_port, body):
    """One small export over each transport: (HTTP status, gRPC code name)."""
    import grpc
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=20)
    try:
        conn.request("POST", HTTP_PATHS["traces"], body, {"Content-Type": "application/x-protobuf"})
        resp = conn.getresponse()
        resp.read()
        status = resp.status
    finally:
        conn.close()
    with grpc.insecure_channel("127.0.0.1:%d" % grpc_port) as ch:
        try:
            ch.unary_unary(GRPC_METHODS["traces"])(body, timeout=20)
            code = "OK"
        except grpc.RpcError as e:
            code = e.code().name
    return status, code


def overload_config(grpc_port, http_port, metrics_port, sink_port, limit_mib, spike_mib, with_extension,
                    exporter):
    """OTLP receiver -> [memory_limiter processor] -> otlp_http exporter with a large in-memory
    queue towards the stalling sink; with_extension: the limiter is the receiver's middleware."""
    limiter = ("    check_interval: 50ms\n    limit_mib: %d\n    spike_limit_mib: %d\n"
               "    min_gc_interval_when_soft_limited: 500ms\n    max_gc_interval_when_soft_limited: 1s\n"
               "    max_gc_interval_when_hard_limited: 1s\n" % (limit_mib, spike_mib))
    mw = "        middlewares:\n          - id: memory_limiter\n" if with_extension else ""
    cfg = ("receivers:\n  otlp:\n    protocols:\n"
           "      grpc:\n        endpoint: 127.0.0.1:%d\n%s"
           "      http:\n        endpoint: 127.0.0.1:%d\n%s" % (grpc_port, mw, http_port, mw))
    if with_extension:
        cfg += "extensions:\n  memory_limiter:\n" + limiter
    else:
        cfg += "processors:\n  memory_limiter:\n" + limiter
    cfg += ("exporters:\n  %s:\n    endpoint: http://127.0.0.1:%d\n    compression: none\n    timeout: 90s\n"
            "    sending_queue:\n      enabled: true\n      queue_size: 1000000\n      num_consumers: 2\n"
            % (exporter, sink_port))
    cfg += ("service:\n  telemetry:\n    logs:\n      level: debug\n      sampling:\n        enabled: false\n"
            "    metrics:\n      level: detailed\n      readers:\n        - pull:\n            exporter:\n"
            "              prometheus:\n                host: 127.0.0.1\n                port: %d\n" % metrics_port)
    if with_extension:
        cfg += "  extensions: [memory_limiter]\n"
    cfg += pipelines(["traces"], ["otlp"], [] if with_extension else ["memory_limiter"], [exporter])
    return cfg


def limiter_readings(collector):
    """The readings the limiter logged ("Currently used memory."), in MiB."""
    return [int(v) for v in re.findall(r'Currently used memory\.\t\{[^\n]*"cur_mem_mib":\s*(\d+)', collector.stderr())]


def start_on_free_ports(env, name, make_config, child_env):
    """Starts a collector on three free ports (gRPC, HTTP, own metrics); when another process took
    one of them in the meantime, tries again on new ones. Returns the collector and the ports."""
    for attempt in range(3):
        ports = free_port(), free_port(), free_port()
        col = Collector(env, name if attempt == 0 else "%s-%d" % (name, attempt), make_config(*ports),
                        child_env=child_env)
        try:
            return col.start(), ports
        except Fail:
            taken = re.search(r"failed to listen|address already in use", col.stderr(), re.I)
            if attempt == 2 or col.proc.poll() is None or not taken:
                raise
            log("a port of %s was taken meanwhile; again on other ports" % name)


def overload_limits(env, sink_port, with_extension, exporter, child_env):
    """Runs the collector at rest, with limits it cannot reach: what its limiter reads and its
    resident memory (the same under AddressSanitizer, where the limiter reads resident memory).
    Returns (limit_mib, spike_mib, ceiling_mib): the limits of the test, in the limiter's terms, and
    the resident memory the process must stay under."""
    def config(gp, hp, mp):
        return overload_config(gp, hp, mp, sink_port, 1 << 20, 1 << 10, with_extension, exporter)
    probe, _ = start_on_free_ports(env, "probe", config, child_env)
    readings = wait_for("three readings of the limiter",
                        lambda: limiter_readings(probe)[2:] and limiter_readings(probe), 20)
    base_mib = max(readings)
    base_rss_mib = resident_bytes(probe.proc.pid) // MIB
    probe.stop()
    limit_mib = base_mib + OVERLOAD_LIMIT_MIB
    ceiling_mib = max(base_rss_mib, base_mib) + 2 * OVERLOAD_LIMIT_MIB + OVERLOAD_MARGIN_MIB
    log("at rest: limiter reads %d MiB, resident %d MiB; limit_mib %d, spike_limit_mib %d (soft limit %d MiB); "
        "its readings must stay under %d MiB, resident memory under %d MiB" % (
            base_mib, base_rss_mib, limit_mib, OVERLOAD_SPIKE_MIB, limit_mib - OVERLOAD_SPIKE_MIB,
            limit_mib + OVERLOAD_MARGIN_MIB, ceiling_mib))
    return limit_mib, OVERLOAD_SPIKE_MIB, ceiling_mib


def refusal_answer_problems(load, with_extension, http_refusal, grpc_refusal):
    """What is wrong with the first refusal seen over each transport."""
    problems = []
    headers, data = load.first[("http", http_refusal)]
    details, trailers = load.first[("grpc", grpc_refusal)]
    if with_extension:
        if data != b"Too Many Requests\n" or not headers.get("content-type", "").startswith("text/plain"):
            problems.append("HTTP 429 answer: want text/plain \"Too Many Requests\\n\", got %s %r" % (headers, data))
        if details != "RESOURCE_EXHAUSTED":
            problems.append("gRPC RESOURCE_EXHAUSTED message: want \"RESOURCE_EXHAUSTED\", got %r" % details)
        st = trailers.get("grpc-status-details-bin")
        if st is None:
            problems.append("gRPC RESOURCE_EXHAUSTED without status details: trailers %r" % trailers)
        else:
            code, message, dets = rpc_status(st)
            urls = [u for u, _ in dets]
            if code != 8 or "type.googleapis.com/google.rpc.RetryInfo" not in urls:
                problems.append("gRPC status details: want code 8 with a RetryInfo, got %d %r %r" % (
                    code, message, urls))
        return problems
    ctype = headers.get("content-type")
    try:
        code, message, _ = rpc_status(data)
    except (ValueError, IndexError) as e:
        code, message = None, "undecodable status %r: %s" % (data[:200], e)
    if ctype != "application/x-protobuf" or code != 14 or REFUSED_TEXT not in message:
        problems.append("HTTP 503 answer: want an application/x-protobuf status UNAVAILABLE (14) holding %r, "
                        "got %s code %s %r" % (REFUSED_TEXT, ctype, code, message))
    if "retry-after" in headers:
        problems.append("HTTP 503 answer with Retry-After %r" % headers["retry-after"])
    if REFUSED_TEXT not in details:
        problems.append("gRPC UNAVAILABLE message: want %r in it, got %r" % (REFUSED_TEXT, details))
    return problems


def overload_counter_problems(env, samples, load, recovery, with_extension, http_refusal, grpc_refusal):
    """What is wrong with the collector's own counters after the load and the recovery."""
    # Spans in the refused requests: the large ones of the load, the small ones while recovering.
    small_spans = len(request_of(env, "traces", "recovery").resource_spans[0].scope_spans[0].spans)
    refused_spans = {
        "http": load.count("http", http_refusal) * OVERLOAD_SPANS +
        sum(small_spans for h, _ in recovery if h == http_refusal),
        "grpc": load.count("grpc", grpc_refusal) * OVERLOAD_SPANS +
        sum(small_spans for _, g in recovery if g == grpc_refusal),
    }
    refused_calls = load.count("grpc", grpc_refusal) + sum(1 for _, g in recovery if g == grpc_refusal)
    grpc_code = 8 if with_extension else 14

    counters = {}
    for transport in ("http", "grpc"):
        for what in ("accepted", "refused"):
            counters["receiver %s %s" % (what, transport)] = metric_sum(
                samples, "kescol_receiver_%s_spans" % what, receiver="otlp", transport=transport) or 0
    if not with_extension:
        for what in ("accepted", "refused"):
            counters["processor " + what] = metric_sum(
                samples, "kescol_processor_memory_limiter_%s_spans" % what, processor="memory_limiter") or 0
    # The gRPC server's own measure of its calls, by status code.
    counters["gRPC calls %d" % grpc_code] = metric_sum(samples, "rpc_server_duration_count",
                                                       rpc_grpc_status_code=str(grpc_code)) or 0
    log("counters:", counters)

    def exact(got, want):
        # A request lost in transport may still have been counted.
        return got == want or (load.errors and got > want)

    problems = []
    if with_extension:
        # Refused at the door: the receiver never sees those requests.
        if counters["receiver refused http"] or counters["receiver refused grpc"]:
            problems.append("the receiver counted refused spans, but the extension refuses before it")
    else:
        for what in ("accepted", "refused"):
            if not counters["processor " + what]:
                problems.append("kescol_processor_memory_limiter_%s_spans did not move" % what)
        # Every refusal of the processor reaches the receiver as a refusal of the same spans, and
        # every refused request is counted with its spans.
        receiver_refused = counters["receiver refused http"] + counters["receiver refused grpc"]
        if counters["processor refused"] != receiver_refused:
            problems.append("the processor refused %s spans, the receiver counted %s refused" % (
                counters["processor refused"], receiver_refused))
        for transport, want in refused_spans.items():
            got = counters["receiver refused " + transport]
            if not exact(got, want):
                problems.append("kescol_receiver_refused_spans over %s: %s; the refused requests held %d spans" % (
                    transport, got, want))
    got = counters["gRPC calls %d" % grpc_code]
    if not exact(got, refused_calls):
        problems.append("rpc_server_duration_count with status code %d: %s; %d calls were refused" % (
            grpc_code, got, refused_calls))
    for transport in ("http", "grpc"):
        if not counters["receiver accepted " + transport]:
            problems.append("kescol_receiver_accepted_spans over %s did not move" % transport)
    return problems


def overload(env, with_extension):
    kind = "extensions" if with_extension else "processors"
    env.need(receivers=["otlp"], **{kind: ["memory_limiter"]})
    exporter = env.pick("exporters", *HTTP_EXPORTER)
    env.pb()
    t_begin = time.monotonic()
    body = big_traces_body(env)
    small = small_traces_body(env)
    child_env = overload_child_env()
    sink = StallingSink()
    env.cleanups.append(sink.close)
    limit_mib, spike_mib, ceiling_mib = overload_limits(env, sink.port, with_extension, exporter, child_env)

    def config(gp, hp, mp):
        return overload_config(gp, hp, mp, sink.port, limit_mib, spike_mib, with_extension, exporter)
    col, (gp, hp, mp) = start_on_free_ports(env, "col", config, child_env)
    if small_export(env, gp, hp, small) != (200, "OK"):
        raise Fail("a small export before the load was not accepted")

    def exited():
        if col.proc.poll() is not None:
            raise Fail("the collector exited with %s under load:\n%s" % (col.proc.returncode, col.stderr()[-3000:]))

    sampler = MemorySampler(col.proc.pid).start()
    env.cleanups.append(sampler.stop)
    load = Load(env, gp, hp, body).start()
    env.cleanups.append(load.stop)
    http_refusal, grpc_refusal = (429, "RESOURCE_EXHAUSTED") if with_extension else (503, "UNAVAILABLE")
    t0 = time.monotonic()
    try:
        wait_for("HTTP %d and gRPC %s refusals" % (http_refusal, grpc_refusal),
                 lambda: col.proc.poll() is not None or (load.count("http", http_refusal) >= 3 and
                                                         load.count("grpc", grpc_refusal) >= 3), 35, 0.02)
    except Fail as e:
        load.stop()
        raise Fail("%s: %s\n%s" % (e, load.summary(), col.stderr()[-3000:]))
    exited()
    t_refused = time.monotonic() - t0
    # The load goes on against a refusing collector.
    hold_until = time.monotonic() + OVERLOAD_HOLD_S
    offer_mib = 2 * OVERLOAD_LIMIT_MIB + OVERLOAD_MARGIN_MIB
    try:
        wait_for("the load to offer %d MiB" % offer_mib,
                 lambda: col.proc.poll() is not None or
                 (time.monotonic() >= hold_until and load.sent_bytes >= offer_mib * MIB), OVERLOAD_HOLD_MAX_S, 0.05)
    except Fail:
        log("note: the load offered only %d MiB in %ss (a busy machine)" % (
            load.sent_bytes // MIB, OVERLOAD_HOLD_MAX_S))
    load.stop()
    sampler.stop()
    readings = limiter_readings(col)
    log("refusals after %.1fs, load stopped after %.1fs: %s; peak resident memory %d MiB (%d samples), "
        "highest of %d limiter readings %d MiB" % (t_refused, time.monotonic() - t0, load.summary(),
                                                  sampler.peak // MIB, sampler.samples, len(readings),
                                                  max(readings, default=0)))
    exited()

    problems = []
    if load.count("http", 200) + load.count("grpc", "OK") == 0:
        problems.append("no large export was accepted before the refusals: %s" % load.summary())
    unexpected = ([k for k in load.http if k not in (200, http_refusal)] +
                  [k for k in load.grpc if k not in ("OK", grpc_refusal)])
    if unexpected:
        problems.append("unexpected answers %s: %s; first: %s" % (unexpected, load.summary(), {
            k: load.first.get(("http", k), load.first.get(("grpc", k))) for k in unexpected}))
    if not readings:
        problems.append("the limiter logged no readings (\"Currently used memory.\")")
    elif max(readings) > limit_mib + OVERLOAD_MARGIN_MIB:
        problems.append("the limiter read %d MiB, above its hard limit of %d MiB plus the margin of %d MiB" % (
            max(readings), limit_mib, OVERLOAD_MARGIN_MIB))
    if sampler.peak > ceiling_mib * MIB:
        problems.append("resident memory reached %d MiB, above %d MiB (the memory at rest, twice %d MiB and %d MiB)"
                        % (sampler.peak // MIB, ceiling_mib, OVERLOAD_LIMIT_MIB, OVERLOAD_MARGIN_MIB))
    problems += refusal_answer_problems(load, with_extension, http_refusal, grpc_refusal)
    if "Memory usage is above soft limit. Refusing data." not in col.stderr():
        problems.append("the limiter did not log \"Memory usage is above soft limit. Refusing data.\"")
    if problems:
        raise Fail("\n".join(problems))

    # The queue drains, memory falls, a small export is accepted again.
    sink.released.set()
    t_released = time.monotonic()
    recovery = []
    try:
        wait_for("a small export to be accepted after the load",
                 lambda: recovery.append(small_export(env, gp, hp, small)) or recovery[-1] == (200, "OK"), 60, 0.2)
    except Fail as e:
        raise Fail("%s: answers %s; limiter readings %s\n%s" % (e, recovery[-5:], limiter_readings(col)[-10:],
                                                             col.stderr()[-3000:]))
    log("recovered after %d small exports, %.1fs after the load; the sink answered %d exports" % (
        len(recovery), time.monotonic() - t_released, sink.answered))

    text, samples = scrape(mp)
    env.write("metrics.txt", text)
    problems = overload_counter_problems(env, samples, load, recovery, with_extension, http_refusal, grpc_refusal)
    if problems:
        raise Fail("\n".join(problems) + "\nexposition:\n" + text)
    col.stop()
    log("%.1fs in all" % (time.monotonic() - t_begin))


def test_overload_processor(env):
    overload(env, with_extension=False)


def test_overload_extension(env):
    overload(env, with_extension=True)


def test_editing_processors(env):
    """otlp -> attributes -> resource -> span -> debug: a trace batch over OTLP/HTTP JSON comes out
    with span attributes inserted, hashed and taken from the client address, a resource attribute
    set, and the selected span renamed from its new attributes with its status set; the span the
    selection leaves keeps its name."""
    env.need(receivers=["otlp"], processors=["attributes", "resource", "span"], exporters=["debug"])
    gp, hp = free_port(), free_port()
    cfg = ("receivers:\n" + receiver_config(gp, hp) + "processors:\n"
           "  attributes:\n    actions:\n"
           "      - {key: e2e.tag, value: edited, action: insert}\n"
           "      - {key: http.method, action: hash}\n"
           "      - {key: e2e.client, from_context: client.address, action: upsert}\n"
           "  resource:\n    attributes:\n      - {key: e2e.env, value: test, action: upsert}\n"
           "  span:\n    include: {match_type: regexp, span_names: ['^e2e-span-']}\n"
           "    name: {from_attributes: [e2e.tag, e2e.client], separator: ' from '}\n"
           "    status: {code: Ok}\n"
           "exporters:\n  debug:\n    verbosity: detailed\n    sampling_initial: 1000000\n"
           "service:\n" + NO_OWN_METRICS +
           pipelines(["traces"], ["otlp"], ["attributes", "resource", "span"], ["debug"]))
    c = Collector(env, "editing", cfg).start()
    send(env, "http-json", gp, hp, "traces")
    wait_for("the renamed span in the debug output", lambda: "edited from 127.0.0.1" in c.output(), 30)
    out = c.output()
    for want in ["-> e2e.env: Str(test)", "-> e2e.tag: Str(edited)", "-> e2e.client: Str(127.0.0.1)",
                 # SHA-256 of "GET"
                 "-> http.method: Str(14e30cd163c732912e048c4c837e15c4e90c062ebb795ab947d57706e2d10dd8)",
                 "Name           : edited from 127.0.0.1", "Status code    : Ok",
                 "Name           : e2e-child-http-json"]:
        if want not in out:
            raise Fail("%r missing from the debug output:\n%s" % (want, out))
    if "upstream failed" in out:
        raise Fail("the status message was not cleared:\n" + out)
    c.stop()


TESTS = {
    "direct": test_direct,
    "chain-grpc": test_chain_grpc,
    "chain-http-json": test_chain_http_json,
    "restart": test_restart,
    "restart-http": test_restart_http,
    "batch-split": test_batch_split,
    "self-metrics": test_self_metrics,
    "validate-cycle": test_validate_cycle,
    "overload-processor": test_overload_processor,
    "overload-extension": test_overload_extension,
    "editing-processors": test_editing_processors,
}


def main(tests=None, prefix="kes_e2e_"):
    """Runs the test named on the command line among tests (this file's by default); the CTest
    name is prefix + the test's name with "_" for "-"."""
    tests = TESTS if tests is None else tests
    ap = argparse.ArgumentParser()
    ap.add_argument("test", choices=sorted(tests))
    ap.add_argument("--kescol", required=True)
    ap.add_argument("--protoc", default="protoc")
    ap.add_argument("--proto-dir", required=True)
    ap.add_argument("--update", action="store_true")
    args = ap.parse_args()
    return run_test(Env(args), tests[args.test], prefix + args.test.replace("-", "_"))


def run_test(env, test, name):
    """Runs test(env) as the CTest entry name: 0 passed, 1 failed, SKIP skipped (recorded); the
    environment's children are ended in every case, also on a runner's SIGTERM."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        test(env)
    except Skip as e:
        log("SKIPPED:", e)
        record_skip(name, str(e))
        return SKIP
    except MissingPeer as e:
        return missing_peer_exit(name, e, log)
    except Fail as e:
        log("FAILED:", e)
        return 1
    finally:
        env.close()
    log("PASSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
