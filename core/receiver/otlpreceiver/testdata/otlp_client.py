"""An independent OTLP/gRPC client for the receiver's tests, built on python3-grpcio and the Python
modules that protoc generates from core/pdata/testdata/proto.

  otlp_client.py <modules dir> <port> <signal> <items> [gzip] [pad=<bytes>]

sends one export request of <signal> (traces, metrics, logs or profiles) holding <items> items to
127.0.0.1:<port> and prints one line: "OK" or "<status code name>|<message>|<hex of the status
details trailer>". gzip compresses the request; pad adds an attribute of that many bytes.
"""
import sys

SERVICES = {
    "traces": "/zuvudazeviziz.proto.collector.trace.v1.TraceService/Export",
    "metrics": "/zuvudazeviziz.proto.collector.metrics.v1.MetricsService/Export",
    "logs": "/zuvudazeviziz.proto.collector.logs.v1.LogsService/Export",
    "profiles": "/zuvudazeviziz.proto.collector.profiles.v1development.ProfilesService/Export",
}


def build(signal, items, pad):
    import common_pb2
    attrs = []
    if pad:
        attrs.append(common_pb2.KeyValue(key="pad", value=common_pb2.AnyValue(string_value="x" * pad)))
    if signal == "traces":
        import trace_service_pb2 as m
        req = m.ExportTraceServiceRequest()
        ss = req.resource_spans.add().scope_spans.add()
        for i in range(items):
            s = ss.spans.add(name="span-%d" % i)
            s.attributes.extend(attrs)
        return req, m.ExportTraceServiceResponse
    if signal == "metrics":
        import metrics_service_pb2 as m
        req = m.ExportMetricsServiceRequest()
        metric = req.resource_metrics.add().scope_metrics.add().metrics.add(name="gauge")
        for i in range(items):
            dp = metric.gauge.data_points.add(as_int=i)
            dp.attributes.extend(attrs)
        return req, m.ExportMetricsServiceResponse
    if signal == "logs":
        import logs_service_pb2 as m
        req = m.ExportLogsServiceRequest()
        sl = req.resource_logs.add().scope_logs.add()
        for i in range(items):
            lr = sl.log_records.add()
            lr.body.string_value = "record-%d" % i
            lr.attributes.extend(attrs)
        return req, m.ExportLogsServiceResponse
    import profiles_service_pb2 as m
    req = m.ExportProfilesServiceRequest()
    profile = req.resource_profiles.add().scope_profiles.add().profiles.add()
    for _ in range(items):
        profile.samples.add()
    return req, m.ExportProfilesServiceResponse


def main():
    modules, port, signal, items = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    flags = sys.argv[5:]
    pad = 0
    for f in flags:
        if f.startswith("pad="):
            pad = int(f[4:])
    sys.path.insert(0, modules)
    import grpc
    req, resp_type = build(signal, items, pad)
    compression = grpc.Compression.Gzip if "gzip" in flags else grpc.Compression.NoCompression
    with grpc.insecure_channel("127.0.0.1:%d" % port,
                               options=[("grpc.max_send_message_length", 64 << 20)]) as ch:
        call = ch.unary_unary(SERVICES[signal], request_serializer=lambda r: r.SerializeToString(),
                              response_deserializer=resp_type.FromString)
        try:
            call(req, timeout=20, compression=compression)
            print("OK")
        except grpc.RpcError as e:
            details = b""
            for k, v in (e.trailing_metadata() or ()):
                if k == "grpc-status-details-bin":
                    details = v
            print("%s|%s|%s" % (e.code().name, e.details(), details.hex()))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
