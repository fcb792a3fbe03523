#!/usr/bin/env python3
"""The health check's HTTP answers on a running kescol, asked with curl, gate off and on.

Each scenario starts kescol with one configuration and runs a table of requests: method, path and
query, the expected status code, and the expected body (a golden file under testdata/, an exact
text, or empty). Golden bodies are compared as JSON with their member order, after the
normalisation each golden file states in its header (times and durations, which change from run to
run, become placeholders once their form has been checked). Scenarios that need the collector
stopping send it SIGTERM while one of its exporters waits on a peer that never answers, and ask
during that window.

Usage: http_test.py <kescol>   (KES_UPDATE_GOLDEN=1 rewrites the golden files from the answers)
Missing curl skips the test (77), or fails it under CI=true, as tools/testmain/peer.sh does.
"""

import datetime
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

HERE = os.path.dirname(os.path.abspath(__file__))
TESTDATA = os.path.join(HERE, "testdata")
UPDATE = os.environ.get("KES_UPDATE_GOLDEN") == "1"
GATE = "--feature-gates=+extension.healthcheck.useComponentStatus"
# kescol runs in a zone with a half-hour offset, so the answers' times show the local offset.
TZ = "IST-5:30"
OFFSET = "+05:30"

NORMALISATION = """\
# Normalised before comparing (served body and this file alike, parsed as JSON, member order kept):
# - every start_time, status_time and upSince text other than "0001-01-01T00:00:00Z" must be RFC 3339
#   with the seconds' fraction (if any) without trailing zeros and the zone offset +05:30 (kescol
#   runs with TZ=IST-5:30), lie between the scenario's start and the answer, and becomes "<time>";
# - every uptime text other than "" must be a duration text (1h2m3.5s, 250ms, ...) and becomes
#   "<duration>";
# - in every text, 127.0.0.1:<port number> becomes 127.0.0.1:<port>.
"""

TIME_RE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d)$")
DURATION_RE = re.compile(r"^(0s|(\d+h)?(\d+m)?(\d+(\.\d*[1-9])?s)|\d+(\.\d*[1-9])?(ms|µs|ns))$")
PORT_RE = re.compile(r"127\.0\.0\.1:\d+")
ZERO_TIME = "0001-01-01T00:00:00Z"


def ci():
    return os.environ.get("CI", "").lower() in ("true", "1")


def missing_peer(what):
    if ci():
        print("FAILED: missing peer (a failure under CI=true): " + what)
        sys.exit(1)
    print("SKIPPED: missing peer: " + what)
    log = os.environ.get("KES_TEST_SKIP_LOG")
    if log:
        with open(log, "a") as f:
            f.write("healthcheck_http: missing peer: %s\n" % what)
    sys.exit(77)


class Failure(Exception):
    pass


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def curl(url, method="GET"):
    """(code, content type, body) of one request; code 0 when nothing answered."""
    p = subprocess.run(
        ["curl", "-s", "-X", method, "-o", "-", "-D", "/dev/stderr", "-w", "\n%{http_code}", "--max-time", "10",
         url],
        capture_output=True)
    out = p.stdout.decode("utf-8", "replace")
    body, _, code = out.rpartition("\n")
    ctype = ""
    for line in p.stderr.decode("latin-1").splitlines():
        if line.lower().startswith("content-type:"):
            ctype = line.split(":", 1)[1].strip()
    return int(code or 0), ctype, body


class Obj:
    """A JSON object with its members in order (equal only to an object with the same members in the same
    order)."""

    def __init__(self, items):
        self.items = [(k, v) for k, v in items]

    def __eq__(self, other):
        return isinstance(other, Obj) and self.items == other.items

    def get(self, key, default=None):
        return next((v for k, v in self.items if k == key), default)


def pairs(s):
    return json.loads(s, object_pairs_hook=Obj)


def parse_time(v):
    return datetime.datetime.fromisoformat(v).timestamp()


def normalise(v, key, started, answered):
    if isinstance(v, Obj):
        return Obj((k, normalise(x, k, started, answered)) for k, x in v.items)
    if isinstance(v, list):
        return [normalise(x, None, started, answered) for x in v]
    if not isinstance(v, str):
        return v
    if key in ("start_time", "status_time", "upSince") and v != ZERO_TIME and v != "<time>":
        m = TIME_RE.match(v)
        if not m or m.group(2) != OFFSET:
            raise Failure("%s %r is not RFC 3339 with the offset %s" % (key, v, OFFSET))
        if not started - 1 <= parse_time(v) <= answered + 1:
            raise Failure("%s %r is outside the scenario's run" % (key, v))
        return "<time>"
    if key == "uptime" and v not in ("", "<duration>"):
        if not DURATION_RE.match(v):
            raise Failure("uptime %r is no duration text" % v)
        return "<duration>"
    return PORT_RE.sub("127.0.0.1:<port>", v)


def golden_path(name):
    return os.path.join(TESTDATA, name)


def write_golden(name, title, body, note=""):
    with open(golden_path(name), "w") as f:
        f.write("# " + title + "\n" + NORMALISATION + note + json.dumps(body, indent=2, ensure_ascii=False) + "\n")


def read_golden(name):
    with open(golden_path(name)) as f:
        text = "".join(line for line in f if not line.startswith("#"))
    return pairs(text)


def unpairs(v):
    """Plain values again, for printing."""
    if isinstance(v, Obj):
        return {k: unpairs(x) for k, x in v.items}
    if isinstance(v, list):
        return [unpairs(x) for x in v]
    return v


class Kescol:
    def __init__(self, tmp, name, config, gate):
        self.log = os.path.join(tmp, name + ".log")
        path = os.path.join(tmp, name + ".yaml")
        with open(path, "w") as f:
            f.write(config)
        args = [KESCOL, "--config=file:" + path] + ([GATE] if gate else [])
        env = dict(os.environ, TZ=TZ)
        self.started = time.time()
        self.proc = subprocess.Popen(args, stdout=open(self.log, "w"), stderr=subprocess.STDOUT, env=env)

    def logtext(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def stop(self, expect_clean=True):
        """Stops kescol (if still running); a collector that ran must end with status 0 (so a crash
        or a sanitizer report at shutdown fails the scenario)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failure("kescol did not stop within 30s")
        if expect_clean and rc != 0:
            raise Failure("kescol ended with status %d: %s" % (rc, self.logtext()[-1500:]))


def wait_until(what, fn, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        r = fn()
        if r:
            return r
        time.sleep(0.05)
    raise Failure("timed out waiting for " + what)


def check_answer(scenario, row, got, started, answered):
    method, target, want_code, want_body = row[:4]
    code, ctype, body = got
    where = "%s: %s %s" % (scenario, method, target)
    if code != want_code:
        raise Failure("%s: code %d, want %d; body %r" % (where, code, want_code, body[:300]))
    select, note = None, ""
    if isinstance(want_body, tuple):
        want_body, select, note = want_body
    if isinstance(want_body, str) and want_body.endswith(".json"):
        if ctype != "application/json":
            raise Failure("%s: Content-Type %r" % (where, ctype))
        try:
            served = normalise(pairs(body), None, started, answered)
            if select:
                served = select(served)
        except (ValueError, Failure) as e:
            raise Failure("%s: %s; body %s" % (where, e, body))
        if UPDATE and not os.path.exists(golden_path(want_body)) or os.environ.get("KES_UPDATE_GOLDEN") == "all":
            write_golden(want_body, "%s %s (%s): %d" % (method, target, scenario, want_code), unpairs(served), note)
        want = normalise(read_golden(want_body), None, started, answered)
        if served != want:
            raise Failure("%s: body differs from %s\nserved: %s\nwant:   %s" % (
                where, want_body, json.dumps(unpairs(served)), json.dumps(unpairs(want))))
    elif want_body is not None and body != want_body:
        raise Failure("%s: body %r, want %r" % (where, body, want_body))
    for check in row[4:]:
        check(where, code, ctype, body)


def run_rows(scenario, base, rows, started):
    for row in rows:
        method, target = row[0], row[1]
        got = curl(base + target, method)
        check_answer(scenario, row, got, started, time.time())
        print("ok  %-28s %-4s %-44s %d" % (scenario, method, target, got[0]))


def first_non_200(base, target, proc):
    """The first answer other than 200 while the collector stops."""
    while True:
        got = curl(base + target)
        if got[0] != 200:
            return got
        if proc.poll() is not None:
            raise Failure("kescol ended without answering anything but 200")
        time.sleep(0.02)


# ---- scenarios -----------------------------------------------------------------------------------

PIPELINES = """\
receivers:
  otlp: {protocols: {http: {endpoint: 127.0.0.1:%(r)d}}}
processors:
  batch: {}
exporters:
  debug: {}
service:
  extensions: [health_check]
  telemetry: {metrics: {level: none}}
  pipelines:
    traces: {receivers: [otlp], processors: [batch], exporters: [debug]}
    metrics/internal: {receivers: [otlp], exporters: [debug]}
"""

# A memory limiter that always refuses: the traces pipeline stays in a recoverable error.
REFUSING = """\
receivers:
  otlp: {protocols: {http: {endpoint: 127.0.0.1:%(r)d}}}
processors:
  memory_limiter: {check_interval: 100ms, limit_mib: 2, spike_limit_mib: 1}
exporters:
  debug: {}
service:
  extensions: [health_check]
  telemetry: {metrics: {level: none}}
  pipelines:
    traces: {receivers: [otlp], processors: [memory_limiter], exporters: [debug]}
"""

# An exporter whose peer accepts connections but never answers (%(b)d): once a span has been sent,
# stopping the collector waits for that request's timeout, so the health check answers for a while
# after the service has begun shutting down.
STALLING = """\
receivers:
  otlp: {protocols: {http: {endpoint: 127.0.0.1:%(r)d}}}
exporters:
  otlp_http:
    endpoint: http://127.0.0.1:%(b)d
    timeout: 4s
    retry_on_failure: {enabled: false}
service:
  extensions: [health_check]
  telemetry: {metrics: {level: none}}
  pipelines:
    traces: {receivers: [otlp], exporters: [otlp_http]}
"""

SPAN = json.dumps({"resourceSpans": [{"scopeSpans": [{"spans": [{
    "traceId": "5b8efff798038103d269b633813fc60c", "spanId": "eee19b7ec3c1b174", "name": "stall",
    "startTimeUnixNano": "1700000000000000000", "endTimeUnixNano": "1700000000000500000", "kind": 1}]}]}]})


def config_view(conf):
    """The health check's own part of the effective configuration and the service's pipelines; the other
    components' sections (whose defaults belong to them) only have to be there."""
    keys = [k for k, _ in conf.items]
    if keys != ["connectors", "exporters", "extensions", "processors", "receivers", "service"]:
        raise Failure("configuration sections %s" % keys)
    service = conf.get("service")
    return Obj([("extensions", conf.get("extensions")),
                ("service", Obj([("extensions", service.get("extensions")), ("pipelines", service.get("pipelines"))]))])


CONFIG_GOLDEN = ("v2_config.json", config_view, """\
# - of the served configuration, whose top-level members must be exactly connectors, exporters,
#   extensions, processors, receivers and service, only extensions and service's extensions and
#   pipelines are kept (in that order); the other sections hold the defaults of other components.
""")


def no_content_type(where, code, ctype, body):
    if ctype == "application/json":
        raise Failure("%s: fixed bodies carry no JSON content type" % where)


def status_is(text):
    def check(where, code, ctype, body):
        got = json.loads(body).get("status")
        if got != text:
            raise Failure("%s: status %r, want %r" % (where, got, text))
    return check


def age_of(body):
    return time.time() - parse_time(json.loads(body)["status_time"])


def stall_and_stop(k, ports):
    """Sends one span to the stalling exporter, then SIGTERM: the collector is stopping from then on."""
    code, _, _ = post_span(ports)
    if code != 200:
        raise Failure("sending the span: %d" % code)
    time.sleep(0.3)  # the queue's consumer takes the request and waits on the silent peer
    k.proc.send_signal(signal.SIGTERM)


def post_span(ports):
    p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Content-Type: application/json",
                        "--data-binary", SPAN, "http://127.0.0.1:%d/v1/traces" % ports["r"]], capture_output=True)
    return int(p.stdout or 0), "", ""


def scenarios():
    """(name, gate, config, body) where body(k, base, ports) runs the rows."""
    out = []

    def v2(k, base, ports):
        wait_until("/status 200", lambda: curl(base + "/status")[0] == 200)
        run_rows("v2", base, [
            ("GET", "/status", 200, "v2_status.json"),
            ("POST", "/status", 200, "v2_status.json"),
            ("GET", "/status?verbose=false", 200, "v2_status.json"),
            ("GET", "/status?verbose", 200, "v2_status_verbose.json"),
            ("GET", "/status?verbose=true", 200, "v2_status_verbose.json"),
            ("GET", "/status?verbose=0", 200, "v2_status_verbose.json"),
            ("GET", "/status?pipeline=traces", 200, "v2_pipeline_traces.json"),
            ("GET", "/status?pipeline=traces&verbose", 200, "v2_pipeline_traces_verbose.json"),
            ("GET", "/status?pipeline=metrics/internal&verbose", 200, "v2_pipeline_metrics_internal_verbose.json"),
            ("GET", "/status?pipeline=extensions&verbose", 200, "v2_extensions_verbose.json"),
            ("GET", "/status?pipeline=logs", 404, ""),
            ("GET", "/status?pipeline=logs&verbose", 404, ""),
            ("GET", "/status/", 404, None),
            ("GET", "/other", 404, None),
            ("GET", "/config", 200, CONFIG_GOLDEN),
            ("DELETE", "/config", 200, CONFIG_GOLDEN),
        ], k.started)

    out.append(("v2", True, """\
extensions:
  health_check:
    http: {endpoint: 127.0.0.1:%(h)d, config: {enabled: true}}
""" + PIPELINES, v2))

    def v2_paths(k, base, ports):
        wait_until("/health 200", lambda: curl(base + "/health")[0] == 200)
        run_rows("v2 paths", base, [
            ("GET", "/health", 200, "v2_status.json"),
            ("GET", "/status", 404, None),
            ("GET", "/config", 404, None),
        ], k.started)

    out.append(("v2 paths", True, """\
extensions:
  health_check:
    http: {endpoint: 127.0.0.1:%(h)d, status: {path: /health}}
""" + PIPELINES, v2_paths))

    def same_paths(k, base, ports):
        rc = k.proc.wait(30)
        log = k.logtext()
        if rc == 0 or "status and config cannot be served on the same path" not in log:
            raise Failure("same paths: exit %d, log %s" % (rc, log[-500:]))
        print("ok  %-28s kescol refuses equal status and config paths" % "v2 same paths")

    out.append(("v2 same paths", True, """\
extensions:
  health_check:
    http: {endpoint: 127.0.0.1:%(h)d, status: {path: /x}, config: {enabled: true, path: /x}}
""" + PIPELINES, same_paths))

    def v2_legacy_keys(k, base, ports):
        wait_until("/healthz 200", lambda: curl(base + "/healthz")[0] == 200)
        run_rows("v2 from legacy keys", base, [
            ("GET", "/healthz", 200, "v2_status.json"),
            ("GET", "/healthz?verbose", 200, "v2_status_verbose.json"),
            ("GET", "/", 404, None),
            ("GET", "/config", 404, None),
        ], k.started)
        if "Feature gate enabled but using legacy config format" not in k.logtext():
            raise Failure("v2 from legacy keys: no migration warning")

    out.append(("v2 from legacy keys", True, """\
extensions:
  health_check: {endpoint: 127.0.0.1:%(h)d, path: /healthz}
""" + PIPELINES, v2_legacy_keys))

    def refusing(k, base, ports):
        wait_until("a recoverable error", lambda: json.loads(curl(base + "/status")[2] or "{}").get("status")
                   == "StatusRecoverableError")
        run_rows("v2 recoverable", base, [
            ("GET", "/status", 200, "recoverable_status.json"),
            ("GET", "/status?pipeline=traces&verbose", 200, "recoverable_traces_verbose.json"),
        ], k.started)

    out.append(("v2 recoverable", True, """\
extensions:
  health_check:
    http: {endpoint: 127.0.0.1:%(h)d}
""" + REFUSING, refusing))

    def recovery(k, base, ports):
        target = "/status?pipeline=traces&verbose"
        got = wait_until("a recoverable error", lambda: (lambda g: g if json.loads(g[2] or "{}").get("status")
                                                         == "StatusRecoverableError" else None)(curl(base + target)))
        if age_of(got[2]) > 3:
            raise Failure("the recoverable error was %.1fs old when first seen (the machine is too slow)"
                          % age_of(got[2]))
        check_answer("v2 recovery", ("GET", target, 200, "recovery_within_traces_verbose.json"), got, k.started,
                     time.time())
        print("ok  %-28s %-4s %-44s %d" % ("v2 recovery (within 5s)", "GET", target, got[0]))
        wait_until("5s after the error", lambda: age_of(curl(base + target)[2]) > 5.2)
        run_rows("v2 recovery (elapsed)", base, [
            ("GET", target, 500, "recovery_elapsed_traces_verbose.json"),
            ("GET", "/status", 500, "recovery_elapsed_status.json"),
            ("GET", "/status?pipeline=extensions", 200, "recovery_extensions.json"),
        ], k.started)

    out.append(("v2 recovery", True, """\
extensions:
  health_check:
    http: {endpoint: 127.0.0.1:%(h)d}
    component_health: {include_recoverable_errors: true, recovery_duration: 5s}
""" + REFUSING, recovery))

    def v2_stopping(k, base, ports):
        wait_until("/status 200", lambda: curl(base + "/status")[0] == 200)
        stall_and_stop(k, ports)
        got = first_non_200(base, "/status", k.proc)
        check_answer("v2 stopping", ("GET", "/status", 503, None, status_is("StatusStopping")), got, k.started,
                     time.time())
        print("ok  %-28s %-4s %-44s %d" % ("v2 stopping", "GET", "/status", got[0]))

    out.append(("v2 stopping", True, """\
extensions:
  health_check:
    http: {endpoint: 127.0.0.1:%(h)d}
""" + STALLING, v2_stopping))

    # ---- legacy (gate off) ----

    def legacy(k, base, ports):
        wait_until("/ 200", lambda: curl(base + "/")[0] == 200)
        run_rows("legacy", base, [
            ("GET", "/", 200, "legacy_ready.json"),
            ("POST", "/", 200, "legacy_ready.json"),
            ("GET", "/any/path?verbose", 200, "legacy_ready.json"),
        ], k.started)
        stall_and_stop(k, ports)
        got = first_non_200(base, "/", k.proc)
        check_answer("legacy stopping", ("GET", "/", 503, "legacy_unavailable.json"), got, k.started, time.time())
        print("ok  %-28s %-4s %-44s %d" % ("legacy stopping", "GET", "/", got[0]))

    out.append(("legacy", False, """\
extensions:
  health_check: {endpoint: 127.0.0.1:%(h)d}
""" + STALLING, legacy))

    def legacy_body(k, base, ports):
        wait_until("/health/status 200", lambda: curl(base + "/health/status")[0] == 200)
        run_rows("legacy response_body", base, [
            ("GET", "/health/status", 200, "I'm OK & <fine>", no_content_type),
            ("GET", "/", 404, None),
            ("GET", "/health/status/more", 404, None),
        ], k.started)
        stall_and_stop(k, ports)
        got = first_non_200(base, "/health/status", k.proc)
        check_answer("legacy response_body", ("GET", "/health/status", 503, "I'm not well", no_content_type), got,
                     k.started, time.time())
        print("ok  %-28s %-4s %-44s %d" % ("legacy response_body stop", "GET", "/health/status", got[0]))

    out.append(("legacy response_body", False, """\
extensions:
  health_check:
    endpoint: 127.0.0.1:%(h)d
    path: /health/status
    response_body: {healthy: "I'm OK & <fine>", unhealthy: "I'm not well"}
""" + STALLING, legacy_body))

    def legacy_ignores_status(k, base, ports):
        # The legacy answer follows readiness only: a refusing memory limiter changes nothing.
        wait_until("/ 200", lambda: curl(base + "/")[0] == 200)
        time.sleep(1)
        run_rows("legacy, refusing limiter", base, [("GET", "/", 200, "legacy_ready.json")], k.started)

    out.append(("legacy, refusing limiter", False, """\
extensions:
  health_check: {endpoint: 127.0.0.1:%(h)d}
""" + REFUSING, legacy_ignores_status))

    def gate_off_v2_keys(k, base, ports):
        rc = k.proc.wait(30)
        want = ("v2 healthcheck configuration (http/grpc fields) detected but feature gate is disabled. Either remove "
                "the v2 config fields or enable the feature gate with: "
                "--feature-gates=+extension.healthcheck.useComponentStatus")
        if rc == 0 or want not in k.logtext():
            raise Failure("gate off with v2 keys: exit %d, log %s" % (rc, k.logtext()[-800:]))
        print("ok  %-28s kescol refuses http/grpc keys with the gate off" % "legacy, v2 keys")

    out.append(("legacy, v2 keys", False, """\
extensions:
  health_check:
    http: {endpoint: 127.0.0.1:%(h)d}
""" + PIPELINES, gate_off_v2_keys))
    return out


# Scenarios whose configuration kescol refuses (it ends with a failure by design).
REFUSED = ("v2 same paths", "legacy, v2 keys")


def main():
    global KESCOL
    if len(sys.argv) != 2:
        sys.exit("usage: http_test.py <kescol>")
    KESCOL = sys.argv[1]
    if shutil.which("curl") is None:
        missing_peer("curl is not installed")
    os.makedirs(TESTDATA, exist_ok=True)
    only = os.environ.get("KES_SCENARIO")
    failed = []
    with tempfile.TemporaryDirectory() as tmp:
        # A peer that accepts connections and never answers them.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(64)
        for name, gate, config, body in scenarios():
            if only and only != name:
                continue
            ports = {"h": free_port(), "r": free_port(), "b": silent.getsockname()[1]}
            k = Kescol(tmp, name.replace(" ", "_").replace(",", ""), config % ports, gate)
            try:
                body(k, "http://127.0.0.1:%d" % ports["h"], ports)
            except Failure as e:
                print("FAIL %s\n  log tail: %s" % (e, k.logtext()[-1500:]))
                failed.append(name)
            finally:
                try:
                    k.stop(expect_clean=not name.startswith(REFUSED))
                except Failure as e:
                    print("FAIL %s: %s" % (name, e))
                    failed.append(name)
    if failed:
        print("FAILED scenarios: " + ", ".join(failed))
        sys.exit(1)
    print("health check HTTP answers ok")


if __name__ == "__main__":
    main()
