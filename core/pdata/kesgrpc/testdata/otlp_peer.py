"""An independent OTLP/gRPC peer for the export-service tests, built on python3-grpcio and the
Python modules that protoc generates from core/pdata/testdata/proto.

  otlp_peer.py serve <modules dir>         serves the trace, logs, metrics and profiles services on
                                           127.0.0.1, prints "PORT <n>" and runs until its standard
                                           input closes
  otlp_peer.py call <modules dir> <port>   exports one request of each signal to 127.0.0.1:<port>
                                           and prints one line per response

Every answer names what arrived, so that the other side can check it.
"""
import sys
import threading
from concurrent import futures

TRACE_METHOD = "/zuvudazeviziz.proto.collector.trace.v1.TraceService/Export"
LOGS_METHOD = "/zuvudazeviziz.proto.collector.logs.v1.LogsService/Export"
METRICS_SERVICE = "zuvudazeviziz.proto.collector.metrics.v1.MetricsService"
PROFILES_SERVICE = "zuvudazeviziz.proto.collector.profiles.v1development.ProfilesService"
TIMEOUT = 20


def load(modules):
    sys.path.insert(0, modules)
    import grpc  # noqa: E402
    import common_pb2  # noqa: E402
    import logs_service_pb2  # noqa: E402
    import metrics_service_pb2  # noqa: E402
    import profiles_service_pb2  # noqa: E402
    import trace_service_pb2  # noqa: E402
    return grpc, common_pb2, trace_service_pb2, logs_service_pb2, metrics_service_pb2, profiles_service_pb2


def value_text(v):
    kind = v.WhichOneof("value")
    if kind is None:
        return "none"
    if kind == "array_value":
        return "[" + ",".join(value_text(x) for x in v.array_value.values) + "]"
    if kind == "kvlist_value":
        return "{" + ",".join(kv.key + "=" + value_text(kv.value) for kv in v.kvlist_value.values) + "}"
    if kind == "bytes_value":
        return "0x" + v.bytes_value.hex()
    if kind == "bool_value":
        return "true" if v.bool_value else "false"
    return str(getattr(v, kind))


def describe_traces(req):
    parts = []
    for rs in req.resource_spans:
        res = ",".join(kv.key + "=" + value_text(kv.value) for kv in rs.resource.attributes)
        for ss in rs.scope_spans:
            for s in ss.spans:
                attrs = ",".join(kv.key + "=" + value_text(kv.value) for kv in s.attributes)
                parts.append("%s[%s|%s|%s|%s|%d|%d|%d]" % (s.name, res, ss.scope.name, s.trace_id.hex(),
                                                           s.span_id.hex(), s.kind, s.start_time_unix_nano,
                                                           len(s.events)) + "{" + attrs + "}")
    return sum(len(ss.spans) for rs in req.resource_spans for ss in rs.scope_spans), ";".join(parts)


def describe_logs(req):
    parts = []
    for rl in req.resource_logs:
        for sl in rl.scope_logs:
            for lr in sl.log_records:
                parts.append("%s[%d|%s]" % (value_text(lr.body), lr.severity_number, lr.severity_text))
    return sum(len(sl.log_records) for rl in req.resource_logs for sl in rl.scope_logs), ";".join(parts)


def attrs_text(kvs):
    return ",".join(kv.key + "=" + value_text(kv.value) for kv in kvs)


def num(x):
    # 17 significant digits name every double exactly; printf's %.17g writes the same text.
    return format(x, ".17g")


def ints(xs):
    return ",".join(str(x) for x in xs)


def nums(xs):
    return ",".join(num(x) for x in xs)


def optional(msg, field):
    return num(getattr(msg, field)) if msg.HasField(field) else "-"


def point_value(p):
    kind = p.WhichOneof("value")
    if kind == "as_double":
        return "d" + num(p.as_double)
    if kind == "as_int":
        return "i" + str(p.as_int)
    return "-"


def exemplars_text(exemplars):
    return "".join("<%s|%d|%s|%s|%s>" % (attrs_text(e.filtered_attributes), e.time_unix_nano, point_value(e),
                                        e.trace_id.hex(), e.span_id.hex()) for e in exemplars)


def number_point(p):
    return "(%s|%d|%d|%s|%d|%s)" % (attrs_text(p.attributes), p.start_time_unix_nano, p.time_unix_nano,
                                    point_value(p), p.flags, exemplars_text(p.exemplars))


def histogram_point(p):
    return "(%s|%d|%d|%d|%s|%s|%s|%s|%s|%d|%s)" % (
        attrs_text(p.attributes), p.start_time_unix_nano, p.time_unix_nano, p.count, optional(p, "sum"),
        ints(p.bucket_counts), nums(p.explicit_bounds), optional(p, "min"), optional(p, "max"), p.flags,
        exemplars_text(p.exemplars))


def exponential_point(p):
    return "(%s|%d|%d|%d|%s|%d|%d|%s|%d:%s|%d:%s|%s|%s|%d|%s)" % (
        attrs_text(p.attributes), p.start_time_unix_nano, p.time_unix_nano, p.count, optional(p, "sum"), p.scale,
        p.zero_count, num(p.zero_threshold), p.positive.offset, ints(p.positive.bucket_counts), p.negative.offset,
        ints(p.negative.bucket_counts), optional(p, "min"), optional(p, "max"), p.flags, exemplars_text(p.exemplars))


def summary_point(p):
    return "(%s|%d|%d|%d|%s|%s|%d)" % (
        attrs_text(p.attributes), p.start_time_unix_nano, p.time_unix_nano, p.count, num(p.sum),
        ",".join(num(q.quantile) + "=" + num(q.value) for q in p.quantile_values), p.flags)


def describe_metrics(req):
    parts = []
    points = 0
    for rm in req.resource_metrics:
        res = attrs_text(rm.resource.attributes)
        for sm in rm.scope_metrics:
            for m in sm.metrics:
                kind = m.WhichOneof("data")
                if kind == "gauge":
                    head, dps = "gauge", [number_point(p) for p in m.gauge.data_points]
                elif kind == "sum":
                    head = "sum/%d/%s" % (m.sum.aggregation_temporality, "true" if m.sum.is_monotonic else "false")
                    dps = [number_point(p) for p in m.sum.data_points]
                elif kind == "histogram":
                    head = "histogram/%d" % m.histogram.aggregation_temporality
                    dps = [histogram_point(p) for p in m.histogram.data_points]
                elif kind == "exponential_histogram":
                    head = "exponential/%d" % m.exponential_histogram.aggregation_temporality
                    dps = [exponential_point(p) for p in m.exponential_histogram.data_points]
                elif kind == "summary":
                    head, dps = "summary", [summary_point(p) for p in m.summary.data_points]
                else:
                    head, dps = "none", []
                points += len(dps)
                parts.append("%s[%s|%s|%s|%s|%s]%s{%s}" % (m.name, res, sm.scope.name, m.unit, m.description,
                                                            attrs_text(m.metadata), head, " ".join(dps)))
    return points, ";".join(parts)


def describe_profiles(req):
    d = req.dictionary
    parts = [
        "strings=" + ",".join(d.string_table),
        "mappings=" + "".join("(%d|%d|%d|%d|%s)" % (m.memory_start, m.memory_limit, m.file_offset,
                                                     m.filename_strindex, ints(m.attribute_indices))
                              for m in d.mapping_table),
        "functions=" + "".join("(%d|%d|%d|%d)" % (f.name_strindex, f.system_name_strindex, f.filename_strindex,
                                                  f.start_line) for f in d.function_table),
        "locations=" + "".join("(%d|%d|%s|%s)" % (loc.mapping_index, loc.address,
                                                  ",".join("%d:%d:%d" % (ln.function_index, ln.line, ln.column)
                                                           for ln in loc.lines),
                                                  ints(loc.attribute_indices)) for loc in d.location_table),
        "links=" + "".join("(%s|%s)" % (ln.trace_id.hex(), ln.span_id.hex()) for ln in d.link_table),
        "attributes=" + "".join("(%d=%s|%d)" % (a.key_strindex, value_text(a.value), a.unit_strindex)
                                for a in d.attribute_table),
        "stacks=" + "".join("(%s)" % ints(s.location_indices) for s in d.stack_table),
    ]
    count = 0
    for rp in req.resource_profiles:
        res = attrs_text(rp.resource.attributes)
        for sp in rp.scope_profiles:
            for p in sp.profiles:
                count += 1
                samples = "".join("(%d|%s|%d|%s|%s)" % (s.stack_index, ints(s.attribute_indices), s.link_index,
                                                        ints(s.values), ints(s.timestamps_unix_nano))
                                  for s in p.samples)
                parts.append("profile[%s|%s|%d/%d|%d/%d|%d|%d|%d|%s|%d|%s|%s|%s]{%s}" % (
                    res, sp.scope.name, p.sample_type.type_strindex, p.sample_type.unit_strindex,
                    p.period_type.type_strindex, p.period_type.unit_strindex, p.period, p.time_unix_nano,
                    p.duration_nano, p.profile_id.hex(), p.dropped_attributes_count, p.original_payload_format,
                    p.original_payload.hex(), ints(p.attribute_indices), samples))
    return count, ";".join(parts)


def serve(modules):
    grpc, _, tpb, lpb, mpb, ppb = load(modules)

    def export_traces(req, ctx):
        n, text = describe_traces(req)
        return tpb.ExportTraceServiceResponse(
            partial_success=tpb.ExportTracePartialSuccess(rejected_spans=n, error_message="python saw " + text))

    def export_logs(req, ctx):
        n, text = describe_logs(req)
        return lpb.ExportLogsServiceResponse(
            partial_success=lpb.ExportLogsPartialSuccess(rejected_log_records=n, error_message="python saw " + text))

    def export_metrics(req, ctx):
        n, text = describe_metrics(req)
        return mpb.ExportMetricsServiceResponse(
            partial_success=mpb.ExportMetricsPartialSuccess(rejected_data_points=n, error_message="python saw " + text))

    def export_profiles(req, ctx):
        n, text = describe_profiles(req)
        return ppb.ExportProfilesServiceResponse(
            partial_success=ppb.ExportProfilesPartialSuccess(rejected_profiles=n, error_message="python saw " + text))

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((
        grpc.method_handlers_generic_handler("zuvudazeviziz.proto.collector.trace.v1.TraceService", {
            "Export": grpc.unary_unary_rpc_method_handler(
                export_traces, request_deserializer=tpb.ExportTraceServiceRequest.FromString,
                response_serializer=tpb.ExportTraceServiceResponse.SerializeToString)}),
        grpc.method_handlers_generic_handler("zuvudazeviziz.proto.collector.logs.v1.LogsService", {
            "Export": grpc.unary_unary_rpc_method_handler(
                export_logs, request_deserializer=lpb.ExportLogsServiceRequest.FromString,
                response_serializer=lpb.ExportLogsServiceResponse.SerializeToString)}),
        grpc.method_handlers_generic_handler(METRICS_SERVICE, {
            "Export": grpc.unary_unary_rpc_method_handler(
                export_metrics, request_deserializer=mpb.ExportMetricsServiceRequest.FromString,
                response_serializer=mpb.ExportMetricsServiceResponse.SerializeToString)}),
        grpc.method_handlers_generic_handler(PROFILES_SERVICE, {
            "Export": grpc.unary_unary_rpc_method_handler(
                export_profiles, request_deserializer=ppb.ExportProfilesServiceRequest.FromString,
                response_serializer=ppb.ExportProfilesServiceResponse.SerializeToString)}),
    ))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print("PORT %d" % port, flush=True)
    # Runs until the parent closes our standard input (or ends us).
    stop = threading.Event()

    def watch_stdin():
        sys.stdin.read()
        stop.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    stop.wait()
    server.stop(1).wait()


TRACE_ID = bytes(range(1, 17))
SPAN_ID = bytes(range(1, 9))
TIME = 1700000000000000001
START = 1699999999000000000


def metrics_request(cpb, mpb):
    import metrics_pb2 as m
    from resource_pb2 import Resource
    kv = lambda k, v: cpb.KeyValue(key=k, value=v)  # noqa: E731
    text = lambda s: cpb.AnyValue(string_value=s)  # noqa: E731
    buckets = m.ExponentialHistogramDataPoint.Buckets
    quantile = m.SummaryDataPoint.ValueAtQuantile
    return mpb.ExportMetricsServiceRequest(resource_metrics=[m.ResourceMetrics(
        resource=Resource(attributes=[kv("service.name", text("py-peer"))]),
        scope_metrics=[m.ScopeMetrics(scope=cpb.InstrumentationScope(name="peer-meter", version="2.0"), metrics=[
            m.Metric(name="queue.depth", unit="{item}", description="items waiting", gauge=m.Gauge(data_points=[
                m.NumberDataPoint(attributes=[kv("queue", text("a"))], time_unix_nano=TIME, as_int=-42, exemplars=[
                    m.Exemplar(filtered_attributes=[kv("user", text("u1"))], time_unix_nano=TIME - 1,
                               as_double=0.5, trace_id=TRACE_ID, span_id=SPAN_ID)]),
                m.NumberDataPoint(time_unix_nano=TIME + 1, as_double=-2.5, flags=1),
            ])),
            m.Metric(name="requests", unit="1", metadata=[kv("origin", text("py"))], sum=m.Sum(
                aggregation_temporality=m.AGGREGATION_TEMPORALITY_CUMULATIVE, is_monotonic=True, data_points=[
                    # 2^53 + 1: a value a double cannot hold.
                    m.NumberDataPoint(attributes=[kv("code", cpb.AnyValue(int_value=200))],
                                      start_time_unix_nano=START, time_unix_nano=TIME, as_int=9007199254740993,
                                      exemplars=[m.Exemplar(as_int=7)])])),
            m.Metric(name="latency", unit="ms", histogram=m.Histogram(
                aggregation_temporality=m.AGGREGATION_TEMPORALITY_DELTA, data_points=[
                    # A sum of zero is present all the same.
                    m.HistogramDataPoint(attributes=[kv("route", text("/a"))], start_time_unix_nano=START,
                                         time_unix_nano=TIME, count=6, sum=0.0, bucket_counts=[1, 2, 3],
                                         explicit_bounds=[0.5, 1e300], min=-1.5, max=1000.25, exemplars=[
                                             m.Exemplar(time_unix_nano=TIME, as_double=1000.25, span_id=SPAN_ID)]),
                    m.HistogramDataPoint(time_unix_nano=TIME),
                ])),
            m.Metric(name="sizes", unit="By", exponential_histogram=m.ExponentialHistogram(
                aggregation_temporality=m.AGGREGATION_TEMPORALITY_CUMULATIVE, data_points=[
                    m.ExponentialHistogramDataPoint(
                        attributes=[kv("ok", cpb.AnyValue(bool_value=True))], time_unix_nano=TIME, count=6,
                        sum=123.5, scale=-3, zero_count=2, zero_threshold=1e-9,
                        positive=buckets(offset=-2, bucket_counts=[1, 2**64 - 1]),
                        negative=buckets(offset=5, bucket_counts=[3]), min=0.0,
                        exemplars=[m.Exemplar(as_double=-0.0)])])),
            m.Metric(name="rpc.duration", unit="s", summary=m.Summary(data_points=[
                m.SummaryDataPoint(time_unix_nano=TIME, count=4, sum=10.5, flags=1, quantile_values=[
                    quantile(quantile=0, value=1), quantile(quantile=0.5, value=2.25),
                    quantile(quantile=1, value=4)])])),
            m.Metric(name="empty", description="no data yet"),
        ])])])


def profiles_request(cpb, ppb):
    import profiles_pb2 as p
    from resource_pb2 import Resource
    kv = lambda k, v: cpb.KeyValue(key=k, value=v)  # noqa: E731
    # Entry 0 of every table is the zero value, as producers write it.
    dictionary = p.ProfilesDictionary(
        string_table=["", "samples", "count", "cpu", "nanoseconds", "main", "/usr/bin/app", "app.c", "compute",
                      "thread.name", "alloc", "bytes"],
        mapping_table=[p.Mapping(), p.Mapping(memory_start=0x400000, memory_limit=0x500000, file_offset=0x1000,
                                              filename_strindex=6, attribute_indices=[1])],
        function_table=[p.Function(), p.Function(name_strindex=5, system_name_strindex=5, filename_strindex=7,
                                                 start_line=10),
                        p.Function(name_strindex=8, system_name_strindex=8, filename_strindex=7, start_line=42)],
        location_table=[p.Location(),
                        p.Location(mapping_index=1, address=0x401234, lines=[p.Line(function_index=1, line=12,
                                                                                    column=3)]),
                        # compute inlined into main
                        p.Location(mapping_index=1, address=0x405678, attribute_indices=[1],
                                   lines=[p.Line(function_index=2, line=50), p.Line(function_index=1, line=13)])],
        link_table=[p.Link(), p.Link(trace_id=TRACE_ID, span_id=SPAN_ID)],
        attribute_table=[p.KeyValueAndUnit(),
                         p.KeyValueAndUnit(key_strindex=9, value=cpb.AnyValue(string_value="worker-1")),
                         p.KeyValueAndUnit(key_strindex=10, value=cpb.AnyValue(int_value=4096), unit_strindex=11)],
        stack_table=[p.Stack(), p.Stack(location_indices=[1]), p.Stack(location_indices=[2, 1])])
    return ppb.ExportProfilesServiceRequest(dictionary=dictionary, resource_profiles=[p.ResourceProfiles(
        resource=Resource(attributes=[kv("service.name", cpb.AnyValue(string_value="py-peer"))]),
        scope_profiles=[p.ScopeProfiles(scope=cpb.InstrumentationScope(name="peer-profiler"), profiles=[
            p.Profile(sample_type=p.ValueType(type_strindex=1, unit_strindex=2),
                      period_type=p.ValueType(type_strindex=3, unit_strindex=4), period=10000000,
                      time_unix_nano=TIME, duration_nano=1000000000, profile_id=bytes(range(0x11, 0x21)),
                      dropped_attributes_count=1, original_payload_format="pprof", original_payload=b"\x1f\x8b",
                      attribute_indices=[1], samples=[
                          p.Sample(stack_index=1, values=[5], timestamps_unix_nano=[TIME + 1]),
                          p.Sample(stack_index=2, attribute_indices=[1, 2], link_index=1, values=[3, -1],
                                   timestamps_unix_nano=[TIME + 2, TIME + 3]),
                      ]),
            p.Profile(),
        ])])])


def call(modules, port):
    grpc, cpb, tpb, lpb, mpb, ppb = load(modules)
    kv = lambda k, v: cpb.KeyValue(key=k, value=v)  # noqa: E731
    from trace_pb2 import ResourceSpans, ScopeSpans, Span, Status
    from logs_pb2 import ResourceLogs, ScopeLogs, LogRecord
    from resource_pb2 import Resource

    treq = tpb.ExportTraceServiceRequest(resource_spans=[ResourceSpans(
        resource=Resource(attributes=[kv("service.name", cpb.AnyValue(string_value="py-peer"))]),
        scope_spans=[ScopeSpans(
            scope=cpb.InstrumentationScope(name="peer-scope", version="1.0"),
            spans=[
                Span(trace_id=bytes(range(1, 17)), span_id=bytes(range(1, 9)), name="GET /cart",
                     kind=Span.SPAN_KIND_SERVER, start_time_unix_nano=1700000000000000001,
                     end_time_unix_nano=1700000000000000002,
                     attributes=[
                         kv("http.status", cpb.AnyValue(int_value=200)),
                         kv("ratio", cpb.AnyValue(double_value=0.25)),
                         kv("ok", cpb.AnyValue(bool_value=True)),
                         kv("raw", cpb.AnyValue(bytes_value=b"\x00\xff")),
                         kv("list", cpb.AnyValue(array_value=cpb.ArrayValue(values=[
                             cpb.AnyValue(string_value="a"), cpb.AnyValue(int_value=-7)]))),
                         kv("map", cpb.AnyValue(kvlist_value=cpb.KeyValueList(values=[
                             kv("k", cpb.AnyValue(string_value="v"))]))),
                     ],
                     events=[Span.Event(time_unix_nano=5, name="ev")],
                     status=Status(code=Status.STATUS_CODE_ERROR, message="bad")),
                Span(name="second"),
            ])])])
    lreq = lpb.ExportLogsServiceRequest(resource_logs=[ResourceLogs(scope_logs=[ScopeLogs(log_records=[
        LogRecord(body=cpb.AnyValue(string_value="hello from python"), severity_number=9, severity_text="INFO"),
        LogRecord(body=cpb.AnyValue(int_value=42), severity_number=17, severity_text="ERROR"),
    ])])])

    with grpc.insecure_channel("127.0.0.1:%s" % port) as ch:
        export_traces = ch.unary_unary(TRACE_METHOD, request_serializer=tpb.ExportTraceServiceRequest.SerializeToString,
                                       response_deserializer=tpb.ExportTraceServiceResponse.FromString)
        export_logs = ch.unary_unary(LOGS_METHOD, request_serializer=lpb.ExportLogsServiceRequest.SerializeToString,
                                     response_deserializer=lpb.ExportLogsServiceResponse.FromString)
        tr = export_traces(treq, timeout=TIMEOUT)
        print("TRACES %d %s" % (tr.partial_success.rejected_spans, tr.partial_success.error_message), flush=True)
        lr = export_logs(lreq, timeout=TIMEOUT)
        print("LOGS %d %s" % (lr.partial_success.rejected_log_records, lr.partial_success.error_message), flush=True)
        export_metrics = ch.unary_unary("/%s/Export" % METRICS_SERVICE,
                                        request_serializer=mpb.ExportMetricsServiceRequest.SerializeToString,
                                        response_deserializer=mpb.ExportMetricsServiceResponse.FromString)
        mr = export_metrics(metrics_request(cpb, mpb), timeout=TIMEOUT)
        print("METRICS %d %s" % (mr.partial_success.rejected_data_points, mr.partial_success.error_message),
              flush=True)
        export_profiles = ch.unary_unary("/%s/Export" % PROFILES_SERVICE,
                                         request_serializer=ppb.ExportProfilesServiceRequest.SerializeToString,
                                         response_deserializer=ppb.ExportProfilesServiceResponse.FromString)
        pr = export_profiles(profiles_request(cpb, ppb), timeout=TIMEOUT)
        print("PROFILES %d %s" % (pr.partial_success.rejected_profiles, pr.partial_success.error_message),
              flush=True)
        # A request our side cannot decode: the status must carry the decoder's text.
        raw = ch.unary_unary(LOGS_METHOD)
        try:
            raw(b"\x08\x01", timeout=TIMEOUT)
            print("MALFORMED accepted", flush=True)
        except grpc.RpcError as e:
            print("MALFORMED %s %s" % (e.code().name, e.details()), flush=True)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "serve":
        serve(sys.argv[2])
    elif len(sys.argv) >= 4 and sys.argv[1] == "call":
        call(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
