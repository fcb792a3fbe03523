/*
 * Reads the logs, metrics and traces sections in either of two schema forms and leaves the result
 * in the 0.3.0 types. Each section's Unmarshal seeds a 0.2.0 record with its current values and
 * hands it to ReadEitherForm with two callbacks. If the 0.3.0 read succeeds, the first callback
 * adjusts the values in place; if only the 0.2.0 read succeeds, the second converts the record
 * through the V02ToV03 functions. The seeding must come before any decoding, so that omitted keys
 * keep their defaults on both paths.
 */
#include "core/service/telemetry/kesconftelemetry/internal/migration/migration.h"

#include "core/base/text.h"

namespace kes::service::kesconftelemetry::migration {

namespace {

using sdkconfig::Additional;

// The 0.2.0 forms, used only while reading.

struct OTLPV020 {
  std::optional<std::string> Certificate;
  std::optional<std::string> ClientCertificate;
  std::optional<std::string> ClientKey;
  std::optional<std::string> Compression;
  std::string Endpoint;
  // A map from name to value here, but a list of name and value pairs in the 0.3.0 form; this
  // difference is what OTLPV02ToV03 bridges.
  std::map<std::string, std::string> Headers;
  std::optional<bool> Insecure;
  std::string Protocol;
  std::optional<int64_t> Timeout;
  template <class V>
  void Visit(V& v) {
    v("certificate", Certificate);
    v("client_certificate", ClientCertificate);
    v("client_key", ClientKey);
    v("compression", Compression);
    v("endpoint", Endpoint);
    v("headers", Headers);
    v("insecure", Insecure);
    v("protocol", Protocol);
    v("timeout", Timeout);
  }
};

struct OTLPMetricV020 {
  OTLPV020 OTLP;
  std::optional<std::string> TemporalityPreference;
  std::optional<std::string> DefaultHistogramAggregation;
  template <class V>
  void Visit(V& v) {
    // Squash puts the OTLP keys beside temporality_preference, so endpoint is read at this level
    // and not under a nested otlp key.
    v.Squash("otlp", OTLP);
    v("temporality_preference", TemporalityPreference);
    v("default_histogram_aggregation", DefaultHistogramAggregation);
  }
};

struct ZipkinV020 {
  std::string Endpoint;
  std::optional<int64_t> Timeout;
  template <class V>
  void Visit(V& v) {
    v("endpoint", Endpoint);
    v("timeout", Timeout);
  }
};

struct LogRecordExporterV020 {
  std::optional<sdkconfig::Console> Console;
  std::optional<OTLPV020> OTLP;
  // Takes the keys not named above, so an unknown exporter does not fail the read and is carried
  // into the 0.3.0 record.
  migration::Additional Additional;
  template <class V>
  void Visit(V& v) {
    v("console", Console);
    v("otlp", OTLP);
    v.Remain("additional", Additional);
  }
};

struct SpanExporterV020 {
  std::optional<sdkconfig::Console> Console;
  std::optional<OTLPV020> OTLP;
  std::optional<ZipkinV020> Zipkin;
  migration::Additional Additional;
  template <class V>
  void Visit(V& v) {
    v("console", Console);
    v("otlp", OTLP);
    v("zipkin", Zipkin);
    v.Remain("additional", Additional);
  }
};

struct MetricExporterV020 {
  std::optional<sdkconfig::Console> Console;
  std::optional<OTLPMetricV020> OTLP;
  std::optional<sdkconfig::Prometheus> Prometheus;
  migration::Additional Additional;
  template <class V>
  void Visit(V& v) {
    v("console", Console);
    v("otlp", OTLP);
    v("prometheus", Prometheus);
    v.Remain("additional", Additional);
  }
};

template <class E>
using ProcessorV020 = sdkconfig::Processor<E>;

struct PeriodicReaderV020 {
  MetricExporterV020 Exporter;
  std::optional<int64_t> Interval;
  std::optional<int64_t> Timeout;
  template <class V>
  void Visit(V& v) {
    v("exporter", Exporter);
    v("interval", Interval);
    v("timeout", Timeout);
  }
};

struct PullReaderV020 {
  MetricExporterV020 Exporter;
  template <class V>
  void Visit(V& v) {
    v("exporter", Exporter);
  }
};

struct MetricReaderV020 {
  std::optional<PeriodicReaderV020> Periodic;
  std::optional<PullReaderV020> Pull;
  template <class V>
  void Visit(V& v) {
    v("periodic", Periodic);
    v("pull", Pull);
  }
};

struct LogsConfigV020 {
  LogLevel Level;
  bool Development = false;
  std::string Encoding;
  bool DisableCaller = false;
  bool DisableStacktrace = false;
  std::optional<LogsSamplingConfig> Sampling;
  std::vector<std::string> OutputPaths;
  std::vector<std::string> ErrorOutputPaths;
  std::map<std::string, confmap::Value> InitialFields;
  std::vector<ProcessorV020<LogRecordExporterV020>> Processors;
  template <class V>
  void Visit(V& v) {
    v("level", Level);
    v("development", Development);
    v("encoding", Encoding);
    v("disable_caller", DisableCaller);
    v("disable_stacktrace", DisableStacktrace);
    v("sampling", Sampling);
    v("output_paths", OutputPaths);
    v("error_output_paths", ErrorOutputPaths);
    v("initial_fields", InitialFields);
    v("processors", Processors);
  }
};

struct MetricsConfigV020 {
  configtelemetry::Level Level;
  std::vector<MetricReaderV020> Readers;
  template <class V>
  void Visit(V& v) {
    v("level", Level);
    v("readers", Readers);
  }
};

// Limits and sampler belong to the 0.3.0 form alone; a section with either key does not read in
// this one.
struct TracesConfigV020 {
  configtelemetry::Level Level;
  std::vector<std::string> Propagators;
  std::vector<ProcessorV020<SpanExporterV020>> Processors;
  template <class V>
  void Visit(V& v) {
    v("level", Level);
    v("propagators", Propagators);
    v("processors", Processors);
  }
};

// Decodes conf into target field by field (not through target's own Unmarshal).
template <class T>
Error DecodeFields(const confmap::Conf& conf, T& target) {
  // The flag is set on a copy, leaving the caller's conf as it was. Without the flag, Unmarshal
  // would call the section's own Unmarshal, which comes back here, and the recursion would not
  // end.
  confmap::Conf c = conf;
  c.SetSkipTopLevelUnmarshaler(true);
  return c.Unmarshal(target);
}

sdkconfig::OTLP OTLPV02ToV03(const OTLPV020& in) {
  sdkconfig::OTLP out;
  out.Certificate = in.Certificate;
  out.ClientCertificate = in.ClientCertificate;
  out.ClientKey = in.ClientKey;
  out.Compression = in.Compression;
  // The scheme is added during conversion because ReadEitherForm does not run normalize on a
  // migrated section.
  out.Endpoint = NormalizeEndpoint(in.Endpoint, in.Insecure);
  // The map iterates in name order, so headers b and a come out as a, then b, whatever their order
  // in the YAML.
  for (const auto& [name, value] : in.Headers) {
    out.Headers.push_back(sdkconfig::NameStringValuePair{name, sdkconfig::HeaderValue(value)});
  }
  out.Insecure = in.Insecure;
  out.Protocol = in.Protocol;
  out.Timeout = in.Timeout;
  return out;
}

sdkconfig::OTLPMetric OTLPV02ToV03(const OTLPMetricV020& in) {
  sdkconfig::OTLPMetric out;
  // Picks the OTLPV020 overload by argument type, so this is not a recursive call.
  out.OTLP = OTLPV02ToV03(in.OTLP);
  return out;
}

// The choices every exporter has in both forms: the console, OTLP, and unknown keys kept.
template <class In, class Out>
void CopyExporterChoices(const In& in, Out& out) {
  out.Console = in.Console;
  // The type of In's OTLP member selects the overload: metric exporters yield an OTLPMetric, log
  // and span exporters an OTLP.
  if (in.OTLP) out.OTLP = OTLPV02ToV03(*in.OTLP);
  out.Additional = in.Additional;
}

sdkconfig::LogRecordExporter ExporterV02ToV03(const LogRecordExporterV020& in) {
  sdkconfig::LogRecordExporter out;
  CopyExporterChoices(in, out);
  return out;
}

sdkconfig::SpanExporter ExporterV02ToV03(const SpanExporterV020& in) {
  sdkconfig::SpanExporter out;
  CopyExporterChoices(in, out);
  if (in.Zipkin) out.Zipkin = sdkconfig::Zipkin{in.Zipkin->Endpoint, in.Zipkin->Timeout};
  return out;
}

// EV3 appears only in the result and cannot be deduced, so callers name both types. The overload
// of ExporterV02ToV03 follows from EV2.
template <class EV2, class EV3>
sdkconfig::Processor<EV3> ProcessorV02ToV03(const ProcessorV020<EV2>& in) {
  sdkconfig::Processor<EV3> out;
  if (in.Batch) {
    const auto& b = *in.Batch;
    // The values are matched by position, so their order must follow the field order of
    // BatchProcessor.
    out.Batch = sdkconfig::BatchProcessor<EV3>{ExporterV02ToV03(b.Exporter), b.ExportTimeout, b.MaxExportBatchSize,
                                               b.MaxQueueSize, b.ScheduleDelay};
  }
  if (in.Simple) out.Simple = sdkconfig::SimpleProcessor<EV3>{ExporterV02ToV03(in.Simple->Exporter)};
  out.Additional = in.Additional;
  return out;
}

sdkconfig::MetricReader ReaderV02ToV03(const MetricReaderV020& in) {
  sdkconfig::MetricReader out;
  // Periodic and pull are converted independently; a reader with both keeps both.
  if (in.Periodic) {
    const PeriodicReaderV020& p = *in.Periodic;
    sdkconfig::PeriodicMetricReader r;
    r.Interval = p.Interval;
    r.Timeout = p.Timeout;
    CopyExporterChoices(p.Exporter, r.Exporter);
    out.Periodic = std::move(r);
  }
  if (in.Pull) {
    sdkconfig::PullMetricReader r;
    r.Exporter.Prometheus = in.Pull->Exporter.Prometheus;
    r.Exporter.Additional = in.Pull->Exporter.Additional;
    out.Pull = std::move(r);
  }
  return out;
}

void NormalizeOTLPEndpoint(sdkconfig::OTLP& o) {
  // An absent endpoint stays absent and does not turn into a bare scheme.
  if (o.Endpoint) o.Endpoint = NormalizeEndpoint(*o.Endpoint, o.Insecure);
}

template <class Exporter>
void NormalizeProcessors(std::vector<sdkconfig::Processor<Exporter>>& processors) {
  for (auto& p : processors) {
    // Pointers let the exporters be changed in place; null marks a processor kind that is not
    // configured.
    for (Exporter* e : {p.Batch ? &p.Batch->Exporter : nullptr, p.Simple ? &p.Simple->Exporter : nullptr}) {
      if (e != nullptr && e->OTLP) NormalizeOTLPEndpoint(*e->OTLP);
    }
  }
}

// The keys the logs section has in both forms.
template <class From, class To>
void CopyLogsFields(const From& in, To& out) {
  // Runs in both directions: from the section to the 0.2.0 record to seed defaults, and back after
  // a migration. Processors are left out because their types differ and need converting.
  out.Level = in.Level;
  out.Development = in.Development;
  out.Encoding = in.Encoding;
  out.DisableCaller = in.DisableCaller;
  out.DisableStacktrace = in.DisableStacktrace;
  out.Sampling = in.Sampling;
  out.OutputPaths = in.OutputPaths;
  out.ErrorOutputPaths = in.ErrorOutputPaths;
  out.InitialFields = in.InitialFields;
}

// Reads conf into cfg in the 0.3.0 form, then runs normalize(). When conf is not in that form it
// is read into v2 (which the caller fills with cfg's values first) in the 0.2.0 form, and
// migrate() fills cfg from v2; when neither form reads, the 0.3.0 form's error is returned.
template <class V3, class V2, class Normalize, class Migrate>
Error ReadEitherForm(const confmap::Conf& conf, V3& cfg, V2& v2, const Normalize& normalize, const Migrate& migrate) {
  // v2 was filled before this attempt, so nothing a failed decode may have left in cfg can reach
  // it.
  Error err = DecodeFields(conf, cfg);
  if (!err) {
    normalize();
    return Error();
  }
  // The second error is dropped: a mistyped key fails both reads, and the message about the
  // current form is the useful one.
  if (DecodeFields(conf, v2)) return err;
  cfg.MigratedFromV02 = true;
  migrate();
  return Error();
}

}  // namespace

std::string LogLevel::MarshalText() const { return std::string(log::LevelString(l_)); }

Error LogLevel::UnmarshalText(std::string_view text) {
  auto l = log::ParseLevel(text);
  // Returns before l_ is assigned, so a bad text leaves the earlier level in place.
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
  return ReadEitherForm(conf, *this, v2, [&] { NormalizeProcessors(Processors); }, [&] {
    CopyLogsFields(v2, *this);
    // The converted list replaces what is there; without the clear, entries from the failed 0.3.0
    // read or the defaults could remain in front of it.
    Processors.clear();
    for (const auto& p : v2.Processors) {
      Processors.push_back(ProcessorV02ToV03<LogRecordExporterV020, sdkconfig::LogRecordExporter>(p));
    }
  });
}

Error MetricsConfigV030::Unmarshal(confmap::Conf& conf) {
  MetricsConfigV020 v2;
  v2.Level = Level;
  const auto normalize = [&] {
    for (auto& r : Readers) {
      if (r.Periodic && r.Periodic->Exporter.OTLP) NormalizeOTLPEndpoint(r.Periodic->Exporter.OTLP->OTLP);
      if (r.Pull && r.Pull->Exporter.Prometheus) {
        auto& p = *r.Pull->Exporter.Prometheus;
        // These options are filled only when absent, so an explicit false in the section survives.
        if (!p.WithoutScopeInfo) p.WithoutScopeInfo = true;
        if (!p.WithoutUnits) p.WithoutUnits = true;
        if (!p.WithoutTypeSuffix) p.WithoutTypeSuffix = true;
      }
    }
  };
  return ReadEitherForm(conf, *this, v2, normalize, [&] {
    Level = v2.Level;
    // Removes the default pull reader on localhost:8888, which would otherwise stay beside the
    // migrated readers.
    Readers.clear();
    for (const auto& r : v2.Readers) Readers.push_back(ReaderV02ToV03(r));
  });
}

Error TracesConfigV030::Unmarshal(confmap::Conf& conf) {
  TracesConfigV020 v2;
  v2.Level = Level;
  v2.Propagators = Propagators;
  return ReadEitherForm(conf, *this, v2, [&] { NormalizeProcessors(Processors); }, [&] {
    // Limits and Sampler are not touched, since the 0.2.0 record has nothing to put in them.
    Level = v2.Level;
    Propagators = v2.Propagators;
    Processors.clear();
    for (const auto& p : v2.Processors) Processors.push_back(ProcessorV02ToV03<SpanExporterV020, sdkconfig::SpanExporter>(p));
  });
}

}  // namespace kes::service::kesconftelemetry::migration
