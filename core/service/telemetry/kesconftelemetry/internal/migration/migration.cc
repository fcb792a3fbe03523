#include "core/service/telemetry/kesconftelemetry/internal/migration/migration.h"

#include "core/base/text.h"

namespace kes::service::kesconftelemetry::migration {

namespace {

using sdkconfig::Additional;

// The 0.2.0 forms, used only while reading.

struct OTLPV020 {
  std::optional<std::string> certificate;
  std::optional<std::string> client_certificate;
  std::optional<std::string> client_key;
  std::optional<std::string> compression;
  std::string endpoint;
  std::map<std::string, std::string> headers;
  std::optional<bool> insecure;
  std::string protocol;
  std::optional<int64_t> timeout;
  template <class V>
  void Visit(V& v) {
    v("certificate", certificate);
    v("client_certificate", client_certificate);
    v("client_key", client_key);
    v("compression", compression);
    v("endpoint", endpoint);
    v("headers", headers);
    v("insecure", insecure);
    v("protocol", protocol);
    v("timeout", timeout);
  }
};

struct OTLPMetricV020 {
  OTLPV020 otlp;
  std::optional<std::string> temporality_preference;
  std::optional<std::string> default_histogram_aggregation;
  template <class V>
  void Visit(V& v) {
    v.Squash("otlp", otlp);
    v("temporality_preference", temporality_preference);
    v("default_histogram_aggregation", default_histogram_aggregation);
  }
};

struct ZipkinV020 {
  std::string endpoint;
  std::optional<int64_t> timeout;
  template <class V>
  void Visit(V& v) {
    v("endpoint", endpoint);
    v("timeout", timeout);
  }
};

struct LogRecordExporterV020 {
  std::optional<sdkconfig::Console> console;
  std::optional<OTLPV020> otlp;
  Additional additional;
  template <class V>
  void Visit(V& v) {
    v("console", console);
    v("otlp", otlp);
    v.Remain("additional", additional);
  }
};

struct SpanExporterV020 {
  std::optional<sdkconfig::Console> console;
  std::optional<OTLPV020> otlp;
  std::optional<ZipkinV020> zipkin;
  Additional additional;
  template <class V>
  void Visit(V& v) {
    v("console", console);
    v("otlp", otlp);
    v("zipkin", zipkin);
    v.Remain("additional", additional);
  }
};

struct MetricExporterV020 {
  std::optional<sdkconfig::Console> console;
  std::optional<OTLPMetricV020> otlp;
  std::optional<sdkconfig::Prometheus> prometheus;
  Additional additional;
  template <class V>
  void Visit(V& v) {
    v("console", console);
    v("otlp", otlp);
    v("prometheus", prometheus);
    v.Remain("additional", additional);
  }
};

template <class E>
using ProcessorV020 = sdkconfig::Processor<E>;

struct PeriodicReaderV020 {
  MetricExporterV020 exporter;
  std::optional<int64_t> interval;
  std::optional<int64_t> timeout;
  template <class V>
  void Visit(V& v) {
    v("exporter", exporter);
    v("interval", interval);
    v("timeout", timeout);
  }
};

struct PullReaderV020 {
  MetricExporterV020 exporter;
  template <class V>
  void Visit(V& v) {
    v("exporter", exporter);
  }
};

struct MetricReaderV020 {
  std::optional<PeriodicReaderV020> periodic;
  std::optional<PullReaderV020> pull;
  template <class V>
  void Visit(V& v) {
    v("periodic", periodic);
    v("pull", pull);
  }
};

struct LogsConfigV020 {
  LogLevel level;
  bool development = false;
  std::string encoding;
  bool disable_caller = false;
  bool disable_stacktrace = false;
  std::optional<LogsSamplingConfig> sampling;
  std::vector<std::string> output_paths;
  std::vector<std::string> error_output_paths;
  std::map<std::string, confmap::Value> initial_fields;
  std::vector<ProcessorV020<LogRecordExporterV020>> processors;
  template <class V>
  void Visit(V& v) {
    v("level", level);
    v("development", development);
    v("encoding", encoding);
    v("disable_caller", disable_caller);
    v("disable_stacktrace", disable_stacktrace);
    v("sampling", sampling);
    v("output_paths", output_paths);
    v("error_output_paths", error_output_paths);
    v("initial_fields", initial_fields);
    v("processors", processors);
  }
};

struct MetricsConfigV020 {
  configtelemetry::Level level;
  std::vector<MetricReaderV020> readers;
  template <class V>
  void Visit(V& v) {
    v("level", level);
    v("readers", readers);
  }
};

struct TracesConfigV020 {
  configtelemetry::Level level;
  std::vector<std::string> propagators;
  std::vector<ProcessorV020<SpanExporterV020>> processors;
  template <class V>
  void Visit(V& v) {
    v("level", level);
    v("propagators", propagators);
    v("processors", processors);
  }
};

// Decodes conf into target field by field (not through target's own Unmarshal).
template <class T>
Error DecodeFields(const confmap::Conf& conf, T& target) {
  confmap::Conf c = conf;
  c.SetSkipTopLevelUnmarshaler(true);
  return c.Unmarshal(target);
}

sdkconfig::OTLP OTLPV02ToV03(const OTLPV020& in) {
  sdkconfig::OTLP out;
  out.certificate = in.certificate;
  out.client_certificate = in.client_certificate;
  out.client_key = in.client_key;
  out.compression = in.compression;
  out.endpoint = NormalizeEndpoint(in.endpoint, in.insecure);
  for (const auto& [name, value] : in.headers) {
    out.headers.push_back(sdkconfig::NameStringValuePair{name, sdkconfig::HeaderValue(value)});
  }
  out.insecure = in.insecure;
  out.protocol = in.protocol;
  out.timeout = in.timeout;
  return out;
}

sdkconfig::OTLPMetric OTLPV02ToV03(const OTLPMetricV020& in) {
  sdkconfig::OTLPMetric out;
  out.otlp = OTLPV02ToV03(in.otlp);
  return out;
}

// The choices every exporter has in both forms: the console, OTLP, and unknown keys kept.
template <class In, class Out>
void CopyExporterChoices(const In& in, Out& out) {
  out.console = in.console;
  if (in.otlp) out.otlp = OTLPV02ToV03(*in.otlp);
  out.additional = in.additional;
}

sdkconfig::LogRecordExporter ExporterV02ToV03(const LogRecordExporterV020& in) {
  sdkconfig::LogRecordExporter out;
  CopyExporterChoices(in, out);
  return out;
}

sdkconfig::SpanExporter ExporterV02ToV03(const SpanExporterV020& in) {
  sdkconfig::SpanExporter out;
  CopyExporterChoices(in, out);
  if (in.zipkin) out.zipkin = sdkconfig::Zipkin{in.zipkin->endpoint, in.zipkin->timeout};
  return out;
}

template <class EV2, class EV3>
sdkconfig::Processor<EV3> ProcessorV02ToV03(const ProcessorV020<EV2>& in) {
  sdkconfig::Processor<EV3> out;
  if (in.batch) {
    const auto& b = *in.batch;
    out.batch = sdkconfig::BatchProcessor<EV3>{ExporterV02ToV03(b.exporter), b.export_timeout, b.max_export_batch_size,
                                               b.max_queue_size, b.schedule_delay};
  }
  if (in.simple) out.simple = sdkconfig::SimpleProcessor<EV3>{ExporterV02ToV03(in.simple->exporter)};
  out.additional = in.additional;
  return out;
}

sdkconfig::MetricReader ReaderV02ToV03(const MetricReaderV020& in) {
  sdkconfig::MetricReader out;
  if (in.periodic) {
    const PeriodicReaderV020& p = *in.periodic;
    sdkconfig::PeriodicMetricReader r;
    r.interval = p.interval;
    r.timeout = p.timeout;
    CopyExporterChoices(p.exporter, r.exporter);
    out.periodic = std::move(r);
  }
  if (in.pull) {
    sdkconfig::PullMetricReader r;
    r.exporter.prometheus = in.pull->exporter.prometheus;
    r.exporter.additional = in.pull->exporter.additional;
    out.pull = std::move(r);
  }
  return out;
}

void NormalizeOTLPEndpoint(sdkconfig::OTLP& o) {
  if (o.endpoint) o.endpoint = NormalizeEndpoint(*o.endpoint, o.insecure);
}

template <class Exporter>
void NormalizeProcessors(std::vector<sdkconfig::Processor<Exporter>>& processors) {
  for (auto& p : processors) {
    for (Exporter* e : {p.batch ? &p.batch->exporter : nullptr, p.simple ? &p.simple->exporter : nullptr}) {
      if (e != nullptr && e->otlp) NormalizeOTLPEndpoint(*e->otlp);
    }
  }
}

// The keys the logs section has in both forms.
template <class From, class To>
void CopyLogsFields(const From& in, To& out) {
  out.level = in.level;
  out.development = in.development;
  out.encoding = in.encoding;
  out.disable_caller = in.disable_caller;
  out.disable_stacktrace = in.disable_stacktrace;
  out.sampling = in.sampling;
  out.output_paths = in.output_paths;
  out.error_output_paths = in.error_output_paths;
  out.initial_fields = in.initial_fields;
}

// Reads conf into cfg in the 0.3.0 form, then runs normalize(). When conf is not in that form it
// is read into v2 (which the caller fills with cfg's values first) in the 0.2.0 form, and
// migrate() fills cfg from v2; when neither form reads, the 0.3.0 form's error is returned.
template <class V3, class V2, class Normalize, class Migrate>
Error ReadEitherForm(const confmap::Conf& conf, V3& cfg, V2& v2, const Normalize& normalize, const Migrate& migrate) {
  Error err = DecodeFields(conf, cfg);
  if (!err) {
    normalize();
    return Error();
  }
  if (DecodeFields(conf, v2)) return err;
  cfg.MigratedFromV02 = true;
  migrate();
  return Error();
}

}  // namespace

std::string LogLevel::MarshalText() const { return std::string(log::LevelString(l_)); }

Error LogLevel::UnmarshalText(std::string_view text) {
  auto l = log::ParseLevel(text);
  if (!l.ok()) return Errorf("unrecognized level: {}", kes::text::Quote(text));
  l_ = *l;
  return Error();
}

std::string NormalizeEndpoint(const std::string& endpoint, std::optional<bool> insecure) {
  if (endpoint.rfind("https://", 0) == 0 || endpoint.rfind("http://", 0) == 0) return endpoint;
  return (insecure.value_or(false) ? "http://" : "https://") + endpoint;
}

Error LogsConfigV030::Unmarshal(confmap::Conf& conf) {
  LogsConfigV020 v2;
  CopyLogsFields(*this, v2);
  return ReadEitherForm(conf, *this, v2, [&] { NormalizeProcessors(processors); }, [&] {
    CopyLogsFields(v2, *this);
    processors.clear();
    for (const auto& p : v2.processors) {
      processors.push_back(ProcessorV02ToV03<LogRecordExporterV020, sdkconfig::LogRecordExporter>(p));
    }
  });
}

Error MetricsConfigV030::Unmarshal(confmap::Conf& conf) {
  MetricsConfigV020 v2;
  v2.level = level;
  const auto normalize = [&] {
    for (auto& r : readers) {
      if (r.periodic && r.periodic->exporter.otlp) NormalizeOTLPEndpoint(r.periodic->exporter.otlp->otlp);
      if (r.pull && r.pull->exporter.prometheus) {
        auto& p = *r.pull->exporter.prometheus;
        if (!p.without_scope_info) p.without_scope_info = true;
        if (!p.without_units) p.without_units = true;
        if (!p.without_type_suffix) p.without_type_suffix = true;
      }
    }
  };
  return ReadEitherForm(conf, *this, v2, normalize, [&] {
    level = v2.level;
    readers.clear();
    for (const auto& r : v2.readers) readers.push_back(ReaderV02ToV03(r));
  });
}

Error TracesConfigV030::Unmarshal(confmap::Conf& conf) {
  TracesConfigV020 v2;
  v2.level = level;
  v2.propagators = propagators;
  return ReadEitherForm(conf, *this, v2, [&] { NormalizeProcessors(processors); }, [&] {
    level = v2.level;
    propagators = v2.propagators;
    processors.clear();
    for (const auto& p : v2.processors) processors.push_back(ProcessorV02ToV03<SpanExporterV020, sdkconfig::SpanExporter>(p));
  });
}

}  // namespace kes::service::kesconftelemetry::migration
