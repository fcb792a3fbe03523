"""An independent OTLP/gRPC peer for the export-service tests, built on python3-grpcio and the
Python modules that protoc generates from core/pdata/testdata/proto.

  otlp_peer.py serve <modules dir>         serves the trace and logs services on 127.0.0.1, prints
                                           "PORT <n>" and runs until its standard input closes
  otlp_peer.py call <modules dir> <port>   exports one trace and one logs request to 127.0.0.1:<port>
                                           and prints one line per response

Every answer names what arrived, so that the other side can check it.
"""
import sys
import threading
from concurrent import futures

TRACE_METHOD = "/zuvudazeviziz.proto.collector.trace.v1.TraceService/Export"
LOGS_METHOD = "/zuvudazeviziz.proto.collector.logs.v1.LogsService/Export"
TIMEOUT = 20


def load(modules):
    sys.path.insert(0, modules)
    import grpc  # noqa: E402
    import common_pb2  # noqa: E402
    import logs_service_pb2  # noqa: E402
    import trace_service_pb2  # noqa: E402
    return grpc, common_pb2, trace_service_pb2, logs_service_pb2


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


def serve(modules):
    grpc, _, tpb, lpb = load(modules)

    def export_traces(req, ctx):
        n, text = describe_traces(req)
        return tpb.ExportTraceServiceResponse(
            partial_success=tpb.ExportTracePartialSuccess(rejected_spans=n, error_message="python saw " + text))

    def export_logs(req, ctx):
        n, text = describe_logs(req)
        return lpb.ExportLogsServiceResponse(
            partial_success=lpb.ExportLogsPartialSuccess(rejected_log_records=n, error_message="python saw " + text))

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


def call(modules, port):
    grpc, cpb, tpb, lpb = load(modules)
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
