#!/usr/bin/env python3
"""End-to-end tests of the probabilistic sampler in the kescol binary on 127.0.0.1.

  sampling_e2e.py <test> --kescol <binary>

Tests:
  hash-seed   500 spans and 500 log records with random trace IDs (fixed seed) sent as OTLP/HTTP
              JSON with curl through probabilistic_sampler (hash_seed mode, 30%, seed 7) to a Python
              OTLP/HTTP sink: the kept trace IDs, and the r-value and t-value each kept item carries,
              are those this script computes on its own (FNV-1a over the seed and the ID, 14-bit
              buckets); spans and records of one trace get one decision
  equalizing  the same spans, a third arriving with ot=th:8 and a third with ot=th:e, through the
              equalizing mode at 25%: kept are exactly the spans whose last 56 ID bits reach the
              higher of the two thresholds, each leaving with that t-value; a span whose randomness
              is below its arriving threshold is dropped

Exit codes: 0 passed, 1 failed, 77 skipped (a component is not compiled in; curl is missing, which
under CI=true is a failure instead: tools/testmain/peer.py).
"""
import argparse
import json
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testmain"))
sys.path.insert(0, HERE)
import e2e  # noqa: E402
from e2e import Collector, Fail, free_port, log, wait_for  # noqa: E402
from peer import require_program  # noqa: E402
from transform_e2e import Sink  # noqa: E402

FNV_OFFSET = 2166136261
FNV_PRIME = 16777619


def fnv1a32(data):
    h = FNV_OFFSET
    for b in data:
        h = ((h ^ b) * FNV_PRIME) & 0xFFFFFFFF
    return h


def hash_randomness(trace_id, seed):
    """The hash mode's randomness of a trace ID and its 14-bit bucket."""
    h = fnv1a32(struct.pack("<I", seed) + trace_id)
    low = h & 0x3FFF
    top = h >> 18
    mixed = top ^ (top << 10)
    return ((0x3FFF - low) << 42) | (mixed << 14) | low, low


def float32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def hash_scaled(pct):
    """The percentage times 163.84, multiplied in 32-bit floats and truncated."""
    return int(float32(float32(pct) * float32(163.84)))


def tvalue(threshold):
    if threshold == 0:
        return "0"
    return ("%014x" % threshold).rstrip("0")


def trace_ids(n, seed):
    rng = random.Random(seed)
    return [bytes(rng.getrandbits(8) for _ in range(16)) for _ in range(n)]


def traces_body(ids, tracestates):
    spans = [{"traceId": i.hex(), "spanId": "%016x" % (k + 1), "name": "s%d" % k, "traceState": ts}
             for k, (i, ts) in enumerate(zip(ids, tracestates))]
    return json.dumps({"resourceSpans": [{"scopeSpans": [{"spans": spans}]}]}).encode()


def logs_body(ids):
    records = [{"traceId": i.hex(), "body": {"stringValue": "r%d" % k}} for k, i in enumerate(ids)]
    return json.dumps({"resourceLogs": [{"scopeLogs": [{"logRecords": records}]}]}).encode()


def config(http_port, sink_port, processor):
    return ("receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:%d\n" % http_port +
            "processors:\n  probabilistic_sampler:\n" + processor +
            "exporters:\n  otlp_http:\n    endpoint: http://127.0.0.1:%d\n    encoding: json\n" % sink_port +
            "    sending_queue:\n      enabled: false\n    retry_on_failure:\n      enabled: false\n"
            "service:\n  telemetry:\n    metrics:\n      level: none\n  pipelines:\n" +
            "".join("    %s:\n      receivers: [otlp]\n      processors: [probabilistic_sampler]\n"
                    "      exporters: [otlp_http]\n" % s for s in ("traces", "logs")))


def received_spans(sink):
    out = {}
    for body in sink.received("/v1/traces"):
        for rs in body.get("resourceSpans", []):
            for ss in rs.get("scopeSpans", []):
                for span in ss.get("spans", []):
                    out[span["traceId"]] = span.get("traceState", "")
    return out


def received_records(sink):
    out = {}
    for body in sink.received("/v1/logs"):
        for rl in body.get("resourceLogs", []):
            for sl in rl.get("scopeLogs", []):
                for rec in sl.get("logRecords", []):
                    attrs = {a["key"]: a["value"].get("stringValue") for a in rec.get("attributes", [])}
                    out[rec["traceId"]] = attrs
    return out


def run(env, processor, bodies, expect_spans, expect_records=None):
    env.need(receivers=["otlp"], processors=["probabilistic_sampler"], exporters=["otlp_http"])
    require_program("curl")
    sink = Sink()
    env.cleanups.append(sink.close)
    hp = free_port()
    col = Collector(env, "sampler", config(hp, sink.port, processor)).start()
    for signal_name, body in bodies:
        e2e.send_http(env, hp, signal_name, body, "application/json")
    wait_for("the sink to receive the kept spans", lambda: len(received_spans(sink)) >= len(expect_spans), 30)
    if expect_records is not None:
        wait_for("the sink to receive the kept records",
                 lambda: len(received_records(sink)) >= len(expect_records), 30)
    col.stop()
    got = received_spans(sink)
    if got != expect_spans:
        missing = sorted(set(expect_spans) - set(got))[:5]
        extra = sorted(set(got) - set(expect_spans))[:5]
        wrong = [(k, got[k], expect_spans[k]) for k in got if k in expect_spans and got[k] != expect_spans[k]][:5]
        raise Fail("spans: %d kept, %d expected; missing %s, extra %s, wrong tracestate %s" %
                   (len(got), len(expect_spans), missing, extra, wrong))
    if expect_records is not None:
        records = received_records(sink)
        if records != expect_records:
            raise Fail("log records: %d kept, %d expected; first differences %s" % (
                len(records), len(expect_records),
                [(k, records.get(k), expect_records.get(k)) for k in set(records) | set(expect_records)
                 if records.get(k) != expect_records.get(k)][:5]))
    log("kept %d of the spans" % len(got))


def test_hash_seed(env):
    ids = trace_ids(500, 20261219)
    pct, seed = 30, 7
    scaled = hash_scaled(pct)
    th = tvalue((0x4000 - scaled) << 42)
    spans, records = {}, {}
    for i in ids:
        rnd, bucket = hash_randomness(i, seed)
        if bucket < scaled:
            spans[i.hex()] = "ot=rv:%014x;th:%s" % (rnd, th)
            records[i.hex()] = {"sampling.randomness": "%014x" % rnd, "sampling.threshold": th}
    if not 100 < len(spans) < 200:
        raise Fail("the fixture keeps %d of 500 at 30%%" % len(spans))
    run(env, "    sampling_percentage: %d\n    hash_seed: %d\n" % (pct, seed),
        [("traces", traces_body(ids, [""] * len(ids))), ("logs", logs_body(ids))], spans, records)


def test_equalizing(env):
    ids = trace_ids(600, 7)
    configured = 3 << 54  # 25%: t-value c
    arriving = ["", "ot=th:8", "ot=th:e"]
    states, spans = [], {}
    for k, i in enumerate(ids):
        ts = arriving[k % 3]
        states.append(ts)
        rnd = int.from_bytes(i[9:], "big")
        incoming = {"": None, "ot=th:8": 1 << 55, "ot=th:e": 0xE << 52}[ts]
        if incoming is not None and rnd < incoming:
            continue  # inconsistent: it should not have arrived; dropped (fail_closed)
        threshold = max(configured, incoming or 0)
        if rnd >= threshold:
            spans[i.hex()] = "ot=th:" + tvalue(threshold)
    run(env, "    sampling_percentage: 25\n    mode: equalizing\n", [("traces", traces_body(ids, states))], spans)


TESTS = {"hash-seed": test_hash_seed, "equalizing": test_equalizing}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("test", choices=sorted(TESTS))
    ap.add_argument("--kescol", required=True)
    args = ap.parse_args()
    args.protoc, args.proto_dir, args.update = "protoc", "", False
    return e2e.run_test(e2e.Env(args), TESTS[args.test], "kes_e2e_sampling_" + args.test.replace("-", "_"))


if __name__ == "__main__":
    sys.exit(main())
