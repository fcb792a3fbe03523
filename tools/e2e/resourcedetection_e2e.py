#!/usr/bin/env python3
"""End-to-end test of the resource detection processor in the kescol binary on 127.0.0.1.

  resourcedetection_e2e.py <test> --kescol <binary> --protoc <protoc> --proto-dir <dir>

Tests:
  env-system  curl posts traces and logs over OTLP/HTTP JSON to a collector whose pipelines run
              resource_detection with the env and system detectors (RIZI_RESOURCE_ATTRIBUTES set
              for the child, the system detector's host name from the OS); the debug exporter's
              output is compared with resourcedetection.golden (env wins host.name, os.type comes
              from system, the system detector's schema address is set). The collector's own
              metrics are scraped from its Prometheus endpoint by Debian's prometheus, which must
              hold kescol_resourcedetection_detector_results for both detectors and the attribute
              count of the snapshot.

Exit codes as e2e.py (77: a component is not compiled in, or a peer is missing outside CI).
"""
import json
import os
import sys
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e  # noqa: E402
from e2e import Collector, Fail, free_port, wait_for  # noqa: E402
from peer import require_program  # noqa: E402

ENV_ATTRS = "deployment.environment=e2e,host.name=from-env,team=obs%20core"


def prometheus_query(env, prom, port, query):
    if prom.poll() is not None:
        with open(env.path("prom.err")) as f:
            raise Fail("prometheus exited with %d:\n%s" % (prom.returncode, f.read()))
    url = "http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": query}))
    try:
        with urllib.request.urlopen(url, timeout=5) as resp:
            d = json.load(resp)
    except OSError:
        return None
    return d["data"]["result"] if d.get("status") == "success" and d["data"]["result"] else None


def test_env_system(env):
    env.need(receivers=["otlp"], processors=["resource_detection"], exporters=["debug"])
    for tool in ("prometheus", "curl"):
        require_program(tool)
    gp, hp, mp = free_port(), free_port(), free_port()
    signals = ["traces", "logs"]
    cfg = ("receivers:\n" + e2e.receiver_config(gp, hp) +
           "processors:\n  resource_detection:\n    detectors: [env, system]\n    timeout: 2s\n"
           "    system:\n      hostname_sources: [os]\n" +
           "exporters:\n  debug:\n    verbosity: detailed\n    sampling_initial: 1000000\n" +
           "service:\n  telemetry:\n    logs:\n      sampling:\n        enabled: false\n"
           "    metrics:\n      level: detailed\n      readers:\n        - pull:\n            exporter:\n"
           "              prometheus:\n                host: 127.0.0.1\n                port: %d\n" % mp +
           e2e.pipelines(signals, ["otlp"], ["resource_detection"], ["debug"]))
    child_env = dict(os.environ, RIZI_RESOURCE_ATTRIBUTES=ENV_ATTRS)
    child_env.pop("KES_RESOURCE", None)
    col = Collector(env, "col", cfg, child_env=child_env).start()
    e2e.compare_golden(env, "resourcedetection.golden", e2e.transcript(env, (gp, hp), col, ["http-json"], signals))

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
    results = wait_for("Prometheus to hold the detector results",
                       lambda: prometheus_query(env, prom, pp, '{__name__=~"kescol_resourcedetection_detector_results.*"}'),
                       45, interval=0.5)
    by_detector = {r["metric"].get("detector"): (r["metric"].get("outcome"), float(r["value"][1])) for r in results}
    # One detection per processor start: the traces and the logs pipeline each start one.
    if by_detector != {"env": ("success", 2.0), "system": ("success", 2.0)}:
        raise Fail("detector results: %r" % results)
    count = wait_for("Prometheus to hold the attribute count",
                     lambda: prometheus_query(env, prom, pp, '{__name__=~"kescol_resourcedetection_attributes_detected.*"}'),
                     45, interval=0.5)
    # deployment.environment, host.name, team (env) and os.type (system).
    if float(count[0]["value"][1]) != 4:
        raise Fail("attribute count: %r" % count)
    duration = wait_for("Prometheus to hold the detector durations",
                        lambda: prometheus_query(env, prom, pp, '{__name__=~"kescol_resourcedetection_detector_duration.*_count"}'),
                        45, interval=0.5)
    e2e.log("prometheus: results", by_detector, "attributes", count[0]["value"][1], "duration series", len(duration))
    col.stop()


TESTS = {"env-system": test_env_system}


if __name__ == "__main__":
    sys.exit(e2e.main(TESTS, "kes_e2e_resourcedetection_"))
