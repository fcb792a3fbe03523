/*
 * Turns a parsed telemetry configuration into logger, tracer and meter providers that share one
 * resource. NewSDK drives the work: it builds the resource first, because the providers copy it
 * and a remote sampler reads the service name from it, then builds the log, trace and metric parts
 * in that order. Small converters walk down the configuration tree, from processor or reader to
 * exporter to OTLP settings, filling in defaults and returning the first error up the chain. One
 * error handler is threaded through to the processors, readers and remote samplers. A provider
 * that isn't configured stays as the SDK constructor made it, so Shutdown can call all three.
 */
#include "core/internal/telemetrysdk/sdkconfig/sdk.h"

#include <cstdio>
#include <limits>
#include <set>

#include "core/base/text.h"
#include "core/internal/telemetrysdk/sdkotlp/exporters.h"
#include "core/internal/telemetrysdk/sdkprometheus/exporter.h"
#include "core/internal/telemetrysdk/sdktrace/jaeger_remote.h"

namespace kes::sdkconfig {

namespace attribute = telemetry::attribute;
using std::chrono::milliseconds;

namespace {

// Joins the unrecognized keys into one quoted list, so keys a and b under "sampler" give an
// unsupported sampler type message naming "a, b". Callers run this check before looking at the
// known types, so an unknown key is an error even when a valid type stands beside it.
Error UnknownKeys(std::string_view what, const Additional& additional) {
  std::string keys;
  for (const auto& [k, v] : additional) keys += (keys.empty() ? "" : ", ") + k;
  return Errorf("unsupported {} type {}", what, text::Quote(keys));
}

// "k1=v1,k2=v2" with percent-encoded values.
std::vector<std::pair<std::string, std::string>> ParseHeadersList(std::string_view list) {
  // Turns %XX into one byte, so "x%20y" becomes "x y". A percent sign without two hex digits after
  // it, as in "50%" or "%zz", is copied as it stands and is not an error.
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      // The cast to unsigned char is needed because isxdigit is undefined for negative char
      // values. Checking both digits here also means stoi below can't throw.
      if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
        // Skips the two digits; the loop's own increment then steps past the percent sign.
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  };
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // The condition is <= so that an empty list or a trailing comma still yields one last empty
  // item, which has no '=' and is dropped. start is at most one past the last comma, so substr
  // never gets a position beyond the end.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Splits at the first '=' only, so "k=a=b" gives the name k and the value "a=b". An item
    // without '=' is skipped silently.
    size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      std::string_view k = trim(item.substr(0, eq));
      // Trimming comes before decoding, so literal spaces around a name or value go away while an
      // encoded %20 at either end is kept. The list "a=1, b=x%20" gives a with "1" and b with "x "
      // including the space.
      if (!k.empty()) out.emplace_back(decode(k), decode(trim(item.substr(eq + 1))));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Shared by the log, span and metric exporters, so a default changed here changes for all three
// signals. Only a missing protocol is rejected here; its text is passed on unchecked.
Result<sdkotlp::OTLPConfig> OTLPConfigOf(const OTLP& c) {
  if (!c.Protocol) return NewError("field protocol in OTLP: required");
  sdkotlp::OTLPConfig o;
  o.protocol = *c.Protocol;
  if (c.Endpoint) {
    o.endpoint = *c.Endpoint;
  } else {
    // 4317 and 4318 are the standard OTLP ports for gRPC and HTTP. Any protocol other than exactly
    // "grpc" gets the HTTP one.
    o.endpoint = o.protocol == "grpc" ? "https://localhost:4317" : "https://localhost:4318";
  }
  if (c.HeadersList) o.headers = ParseHeadersList(c.HeadersList->value());
  // The list of headers wins over the text form for the same name.
  for (const auto& h : c.Headers) {
    // Removes earlier entries with the same name, compared case-sensitively, before appending.
    // With the text "a=1,b=2" and a Headers entry a=3 the result is b=2, a=3. A name repeated
    // within Headers likewise keeps its last value, and an entry without a value is sent as an
    // empty string.
    std::erase_if(o.headers, [&](const auto& e) { return e.first == h.Name; });
    o.headers.emplace_back(h.Name, h.Value ? h.Value->value() : "");
  }
  o.certificate = c.Certificate.value_or("");
  o.client_certificate = c.ClientCertificate.value_or("");
  o.client_key = c.ClientKey.value_or("");
  o.compression = c.Compression.value_or("");
  o.insecure = c.Insecure.value_or(false);
  o.timeout = milliseconds(c.Timeout.value_or(10000));
  return o;
}

template <class Exporter>
sdkbatch::Options BatchOptionsOf(const BatchProcessor<Exporter>& b, int64_t default_delay) {
  sdkbatch::Options o;
  o.export_timeout = milliseconds(b.ExportTimeout.value_or(30000));
  // The lower bound is applied while the value is still signed: a configured 0 or -5 becomes 1,
  // whereas casting -5 to size_t first would give a huge size. The queue size below is treated the
  // same way.
  o.max_export_batch_size = static_cast<size_t>(std::max<int64_t>(b.MaxExportBatchSize.value_or(512), 1));
  o.max_queue_size = static_cast<size_t>(std::max<int64_t>(b.MaxQueueSize.value_or(2048), 1));
  // The delay is the one default that depends on the signal; the caller passes it from its
  // kScheduleDelay.
  o.schedule_delay = milliseconds(b.ScheduleDelay.value_or(default_delay));
  return o;
}

// The checks run in order, so Console wins if both Console and OTLP are set. An exporter block
// with nothing set is an error, not a silent no-op.
Result<std::shared_ptr<sdklog::Exporter>> LogExporterOf(const LogRecordExporter& e) {
  if (!e.Additional.empty()) return UnknownKeys("log exporter", e.Additional);
  if (e.Console) return sdkotlp::NewConsoleLogExporter();
  if (e.OTLP) {
    auto c = OTLPConfigOf(*e.OTLP);
    if (!c.ok()) return c.error();
    return sdkotlp::NewOTLPLogExporter(*c);
  }
  return NewError("no valid log exporter");
}

// Follows the same order as the log version, with Zipkin last. Zipkin has no default endpoint,
// unlike OTLP, so leaving it out is an error.
Result<std::shared_ptr<sdktrace::SpanExporter>> SpanExporterOf(const SpanExporter& e) {
  if (!e.Additional.empty()) return UnknownKeys("span exporter", e.Additional);
  if (e.Console) return sdkotlp::NewConsoleSpanExporter();
  if (e.OTLP) {
    auto c = OTLPConfigOf(*e.OTLP);
    if (!c.ok()) return c.error();
    return sdkotlp::NewOTLPSpanExporter(*c);
  }
  if (e.Zipkin) {
    if (!e.Zipkin->Endpoint) return NewError("field endpoint in Zipkin: required");
    return sdkotlp::NewZipkinSpanExporter(*e.Zipkin->Endpoint, milliseconds(e.Zipkin->Timeout.value_or(10000)));
  }
  return NewError("no valid span exporter");
}

// What makes the processors of log records and of spans differ: the name in messages, the
// exporters, the two kinds of processor and the batch processor's default delay.
struct LogProcessors {
  static constexpr std::string_view kSignal = "log";
  static constexpr int64_t kScheduleDelay = 1000;
  static Result<std::shared_ptr<sdklog::Exporter>> ExporterOf(const LogRecordExporter& e) { return LogExporterOf(e); }
  static std::shared_ptr<sdklog::Processor> Batch(std::shared_ptr<sdklog::Exporter> e, sdkbatch::Options o,
                                                  const sdkbatch::ErrorHandler& h) {
    return sdklog::NewBatchProcessor(std::move(e), o, h);
  }
  static std::shared_ptr<sdklog::Processor> Simple(std::shared_ptr<sdklog::Exporter> e, const sdkbatch::ErrorHandler& h) {
    return sdklog::NewSimpleProcessor(std::move(e), h);
  }
};

// Has to offer the same member names as LogProcessors, since ProcessorOf is written once against
// them. Another signal would need its own struct with the same two constants and three functions.
struct SpanProcessors {
  static constexpr std::string_view kSignal = "span";
  static constexpr int64_t kScheduleDelay = 5000;
  static Result<std::shared_ptr<sdktrace::SpanExporter>> ExporterOf(const SpanExporter& e) { return SpanExporterOf(e); }
  static std::shared_ptr<sdktrace::SpanProcessor> Batch(std::shared_ptr<sdktrace::SpanExporter> e, sdkbatch::Options o,
                                                        const sdkbatch::ErrorHandler& h) {
    return sdktrace::NewBatchSpanProcessor(std::move(e), o, h);
  }
  static std::shared_ptr<sdktrace::SpanProcessor> Simple(std::shared_ptr<sdktrace::SpanExporter> e,
                                                         const sdkbatch::ErrorHandler& h) {
    return sdktrace::NewSimpleSpanProcessor(std::move(e), h);
  }
};

// A batch or a simple processor over the configured exporter; exactly one of the two.
template <class Signal, class Exporter>
auto ProcessorOf(const Processor<Exporter>& p, const sdkbatch::ErrorHandler& h)
    -> Result<decltype(Signal::Simple(nullptr, h))> {
  // The result type comes from what Signal::Simple returns; that call sits inside decltype and is
  // never run. Batch must therefore return a type that converts to the same one.
  if (!p.Additional.empty()) return UnknownKeys(fmt::format("{} processor", Signal::kSignal), p.Additional);
  if (p.Batch && p.Simple) return Errorf("must not specify multiple {} processor types", Signal::kSignal);
  if (p.Batch) {
    auto e = Signal::ExporterOf(p.Batch->Exporter);
    if (!e.ok()) return e.error();
    // The exporter error is checked before this point, so a processor is only ever built around a
    // successfully created exporter.
    return Signal::Batch(*e, BatchOptionsOf(*p.Batch, Signal::kScheduleDelay), h);
  }
  if (p.Simple) {
    auto e = Signal::ExporterOf(p.Simple->Exporter);
    if (!e.ok()) return e.error();
    return Signal::Simple(*e, h);
  }
  return Errorf("unsupported {} processor type, must be one of simple or batch", Signal::kSignal);
}

// What a sampler may need beyond its own record.
struct SamplerEnv {
  // The resource's service.name: the service whose strategy a remote sampler asks for.
  std::string service_name;
  // NewSDK replaces an empty handler before filling this in, so samplers built through it receive
  // a callable one.
  sdkbatch::ErrorHandler on_error;
};

// Calls itself for samplers nested in parent_based and jaeger_remote, passing the same env down,
// so a remote sampler at any depth gets the service name and error handler. When several types are
// set, the first one checked here is used.
Result<std::shared_ptr<const sdktrace::Sampler>> SamplerOf(const Sampler& s, const SamplerEnv& env) {
  if (!s.Additional.empty()) return UnknownKeys("sampler", s.Additional);
  if (s.AlwaysOn) return sdktrace::AlwaysSample();
  if (s.AlwaysOff) return sdktrace::NeverSample();
  // A missing ratio means 1, which samples every trace.
  if (s.TraceIDRatioBased) return sdktrace::TraceIDRatioBased(s.TraceIDRatioBased->Ratio.value_or(1));
  if (s.ParentBased) {
    const ParentBasedSampler& pb = *s.ParentBased;
    // An absent member becomes a null sampler instead of an error, because calling SamplerOf on it
    // would need a record to read. ParentBased receives the null and handles the gap.
    auto member = [&env](const SamplerRef& r) -> Result<std::shared_ptr<const sdktrace::Sampler>> {
      if (r.get() == nullptr) return std::shared_ptr<const sdktrace::Sampler>();
      return SamplerOf(*r.get(), env);
    };
    sdktrace::ParentBasedOptions o;
    std::shared_ptr<const sdktrace::Sampler> root;
    // Pairs each configured reference with the place its sampler goes, so the five members share
    // one build and error path. The root is kept apart from the options because ParentBased takes
    // it as its own argument.
    for (auto [ref, out] : {std::pair{&pb.Root, &root}, std::pair{&pb.RemoteParentSampled, &o.remote_parent_sampled},
                            std::pair{&pb.RemoteParentNotSampled, &o.remote_parent_not_sampled},
                            std::pair{&pb.LocalParentSampled, &o.local_parent_sampled},
                            std::pair{&pb.LocalParentNotSampled, &o.local_parent_not_sampled}}) {
      auto m = member(*ref);
      if (!m.ok()) return m.error();
      *out = *m;
    }
    return sdktrace::ParentBased(root, o);
  }
  if (s.JaegerRemote) {
    const JaegerRemoteSampler& jr = *s.JaegerRemote;
    sdktrace::JaegerRemoteOptions o;
    if (jr.Endpoint) o.endpoint = *jr.Endpoint;
    // The check covers whatever endpoint is in the options at this point, so it also applies when
    // the configuration gives none. The rfind calls with position 0 are prefix tests, and they are
    // case-sensitive.
    if (o.endpoint.rfind("http://", 0) != 0 && o.endpoint.rfind("https://", 0) != 0) {
      return Errorf("jaeger_remote sampler: endpoint {} must be an http or https URL", text::Quote(o.endpoint));
    }
    if (jr.Interval) {
      // Unlike the other durations in this code, a zero or negative interval is refused outright.
      // Without an interval the options keep their own default.
      if (*jr.Interval <= 0) return NewError("jaeger_remote sampler: interval must be positive");
      o.interval = std::chrono::milliseconds(*jr.Interval);
    }
    if (jr.InitialSampler.get() != nullptr) {
      auto initial = SamplerOf(*jr.InitialSampler.get(), env);
      if (!initial.ok()) return initial.error();
      o.initial_sampler = *initial;
    }
    o.service_name = env.service_name;
    o.on_error = env.on_error;
    return sdktrace::JaegerRemote(std::move(o));
  }
  return NewError("no valid sampler");
}

// Matches the whole name exactly, so "Counter" or "up-down-counter" is an error.
Result<sdkmetric::InstrumentKind> InstrumentKindOf(const std::string& s) {
  static const std::pair<std::string_view, sdkmetric::InstrumentKind> kKinds[] = {
      {"counter", sdkmetric::InstrumentKind::kCounter},
      {"up_down_counter", sdkmetric::InstrumentKind::kUpDownCounter},
      {"histogram", sdkmetric::InstrumentKind::kHistogram},
      {"gauge", sdkmetric::InstrumentKind::kGauge},
      {"observable_counter", sdkmetric::InstrumentKind::kObservableCounter},
      {"observable_up_down_counter", sdkmetric::InstrumentKind::kObservableUpDownCounter},
      {"observable_gauge", sdkmetric::InstrumentKind::kObservableGauge},
  };
  for (const auto& [name, kind] : kKinds) {
    if (name == s) return kind;
  }
  return Errorf("unsupported instrument type {}", text::Quote(s));
}

// Text fields left out of the configuration become empty strings in the view, so an unset field
// and an explicitly empty one look the same afterwards. The instrument kind is different: it is
// assigned only when a type is given.
Result<sdkmetric::View> ViewOf(const View& v) {
  sdkmetric::View out;
  if (v.Selector) {
    const ViewSelector& s = *v.Selector;
    out.selector.instrument_name = s.InstrumentName.value_or("");
    if (s.InstrumentType) {
      auto k = InstrumentKindOf(*s.InstrumentType);
      if (!k.ok()) return k.error();
      out.selector.instrument_kind = *k;
    }
    out.selector.meter_name = s.MeterName.value_or("");
    out.selector.meter_version = s.MeterVersion.value_or("");
    out.selector.meter_schema_url = s.MeterSchemaURL.value_or("");
    out.selector.unit = s.Unit.value_or("");
  }
  if (v.Stream) {
    const ViewStream& s = *v.Stream;
    out.stream.name = s.Name.value_or("");
    out.stream.description = s.Description.value_or("");
    if (s.AttributeKeys) {
      out.stream.attribute_filter.included.insert(s.AttributeKeys->Included.begin(), s.AttributeKeys->Included.end());
      out.stream.attribute_filter.excluded.insert(s.AttributeKeys->Excluded.begin(), s.AttributeKeys->Excluded.end());
    }
    if (s.Aggregation) {
      const Aggregation& a = *s.Aggregation;
      // Default is counted too, so Default together with Drop gives 2 and is refused. Default
      // alone passes but has no branch below, which leaves the aggregation unset, the same as
      // giving none.
      int set = (a.Default ? 1 : 0) + (a.Drop ? 1 : 0) + (a.Sum ? 1 : 0) + (a.LastValue ? 1 : 0) +
                (a.ExplicitBucketHistogram ? 1 : 0) + (a.Base2ExponentialBucketHistogram ? 1 : 0);
      if (set > 1) return NewError("must not specify multiple aggregations");
      if (a.Drop) {
        out.stream.aggregation = sdkmetric::Aggregation::Drop();
      } else if (a.Sum) {
        out.stream.aggregation = sdkmetric::Aggregation::Sum();
      } else if (a.LastValue) {
        out.stream.aggregation = sdkmetric::Aggregation::LastValue();
      } else if (a.ExplicitBucketHistogram) {
        const auto& h = *a.ExplicitBucketHistogram;
        sdkmetric::Aggregation agg{sdkmetric::Aggregation::Kind::kExplicitBucketHistogram};
        // An empty boundary list keeps the aggregation's own boundaries, so the configuration
        // can't ask for a histogram without any by listing none.
        if (!h.Boundaries.empty()) agg.boundaries = h.Boundaries;
        agg.record_min_max = h.RecordMinMax.value_or(true);
        out.stream.aggregation = std::move(agg);
      } else if (a.Base2ExponentialBucketHistogram) {
        const auto& h = *a.Base2ExponentialBucketHistogram;
        out.stream.aggregation = sdkmetric::Aggregation::Base2ExponentialBucketHistogram(
            static_cast<int32_t>(h.MaxSize.value_or(160)), static_cast<int32_t>(h.MaxScale.value_or(20)),
            h.RecordMinMax.value_or(true));
      }
    }
  }
  return out;
}

// Builds either a periodic reader that pushes through an exporter or a Prometheus exporter that is
// itself the reader. Setting both is refused, and so are metric producers on either kind.
Result<std::shared_ptr<sdkmetric::Reader>> ReaderOf(const MetricReader& r, const sdkbatch::ErrorHandler& h) {
  if (r.Periodic && r.Pull) return NewError("must not specify multiple metric reader types");
  if (r.Periodic) {
    const PeriodicMetricReader& p = *r.Periodic;
    if (!p.Producers.empty()) return NewError("unsupported metric producer");
    const PushMetricExporter& e = p.Exporter;
    if (!e.Additional.empty()) return UnknownKeys("metric exporter", e.Additional);
    std::shared_ptr<sdkmetric::Exporter> exp;
    if (e.Console) {
      exp = sdkotlp::NewConsoleMetricExporter();
    } else if (e.OTLP) {
      auto c = OTLPConfigOf(e.OTLP->OTLP);
      if (!c.ok()) return c.error();
      // The two preferences are handed over as text, empty when unset. The exporter interprets
      // them and can refuse them, which is why this result is checked, unlike those of the log and
      // span exporters.
      auto x = sdkotlp::NewOTLPMetricExporter(*c, e.OTLP->TemporalityPreference.value_or(""),
                                              e.OTLP->DefaultHistogramAggregation.value_or(""));
      if (!x.ok()) return x.error();
      exp = *x;
    } else {
      return NewError("no valid metric exporter");
    }
    sdkmetric::PeriodicReaderOptions o;
    o.interval = milliseconds(p.Interval.value_or(60000));
    o.timeout = milliseconds(p.Timeout.value_or(30000));
    o.on_error = h;
    return std::shared_ptr<sdkmetric::Reader>(std::make_shared<sdkmetric::PeriodicReader>(exp, o));
  }
  if (r.Pull) {
    const PullMetricReader& p = *r.Pull;
    if (!p.Producers.empty()) return NewError("unsupported metric producer");
    if (!p.Exporter.Additional.empty()) return UnknownKeys("metric exporter", p.Exporter.Additional);
    if (!p.Exporter.Prometheus) return NewError("no valid metric exporter");
    const Prometheus& pc = *p.Exporter.Prometheus;
    sdkprometheus::ExporterOptions o;
    o.host = pc.Host.value_or("localhost");
    const int64_t port = pc.Port.value_or(9464);
    // Must come before the cast to uint16_t, which would otherwise wrap 70000 to 4464 and listen
    // on the wrong port. Port 0 is accepted.
    if (port < 0 || port > 65535) return Errorf("invalid port {} for Prometheus exporter", port);
    o.port = static_cast<uint16_t>(port);
    o.exposition.without_scope_info = pc.WithoutScopeInfo.value_or(false);
    o.exposition.without_type_suffix = pc.WithoutTypeSuffix.value_or(false);
    o.exposition.without_units = pc.WithoutUnits.value_or(false);
    if (pc.WithResourceConstantLabels) {
      // The transparent std::less<> lets the filter below look up a string_view without building a
      // string for each lookup.
      std::set<std::string, std::less<>> included(pc.WithResourceConstantLabels->Included.begin(),
                                                  pc.WithResourceConstantLabels->Included.end());
      std::set<std::string, std::less<>> excluded;
      for (const auto& k : pc.WithResourceConstantLabels->Excluded) {
        // An attribute named in both lists is refused, so the filter never has to decide between
        // them.
        if (included.count(k) != 0) return Errorf("attribute cannot be in both include and exclude list: {}", k);
        excluded.insert(k);
      }
      // Captures the sets by value because the filter outlives this function. An empty include
      // list means everything that isn't excluded: with only "host.name" excluded, "service.name"
      // passes. With only "a" included, "b" does not. When the whole setting is absent, no filter
      // is assigned here.
      o.exposition.resource_constant_labels = [included, excluded](std::string_view k) {
        if (excluded.count(k) != 0) return false;
        return included.empty() || included.count(k) != 0;
      };
    }
    auto x = sdkprometheus::Exporter::New(std::move(o));
    if (!x.ok()) return x.error();
    return std::shared_ptr<sdkmetric::Reader>(*x);
  }
  return NewError("no valid metric reader");
}

// Keeps the scalar type of the configured value, so 8 stays an integer and "8" a string. An
// expanded value is unwrapped by a second call on the value it holds; a kind without a case
// becomes its sanitized text.
telemetry::attribute::KeyValue AttributeOf(const std::string& name, const confmap::Value& v) {
  switch (v.kind()) {
    case confmap::Value::Kind::kBool:
      return attribute::Bool(name, v.AsBool());
    case confmap::Value::Kind::kInt:
      return attribute::Int64(name, v.AsInt());
    case confmap::Value::Kind::kFloat:
      return attribute::Float64(name, v.AsFloat());
    case confmap::Value::Kind::kString:
      return attribute::String(name, v.AsString());
    case confmap::Value::Kind::kExpanded:
      return AttributeOf(name, v.AsExpanded().value);
    default:
      return attribute::String(name, confmap::FormatValue(confmap::Sanitize(v)));
  }
}

// The fallback NewSDK uses when its caller passes an empty error handler.
void WriteToStderr(const Error& e) { std::fprintf(stderr, "telemetry export failed: %s\n", e.Message().c_str()); }

}  // namespace

// Starts all three providers without configured processors or readers, and with a tracer that
// samples nothing. Because the pointers are set here, Shutdown can use them without null checks
// and NewSDK only has to replace the configured ones. The meter provider result is dereferenced
// unchecked, which relies on default options being accepted.
SDK::SDK()
    : logger_provider_(std::make_shared<sdklog::LoggerProvider>(sdklog::LoggerProviderOptions{})),
      meter_provider_(*sdkmetric::NewMeterProvider(sdkmetric::MeterProviderOptions{})),
      tracer_provider_(std::make_shared<sdktrace::TracerProvider>(
          sdktrace::TracerProviderOptions{{}, {}, sdktrace::NeverSample(), {}})) {}

Error SDK::Shutdown(const Context& ctx) const {
  // The braced list is evaluated left to right, so traces stop first and logs last. All three
  // calls are made before the errors are joined, so a failure in one doesn't keep the others
  // running.
  return Join({tracer_provider_->Shutdown(ctx), meter_provider_->Shutdown(ctx), logger_provider_->Shutdown(ctx)}, "\n");
}

// Only the attributes of the detected resource are used; the schema URL comes from the
// configuration alone, or is empty.
Result<sdkresource::Resource> NewResource(const Context& ctx, const Resource& cfg) {
  std::vector<attribute::KeyValue> kvs;
  if (cfg.Detection) {
    std::vector<std::string> names;
    for (const auto& d : cfg.Detection->Detectors) {
      // These are separate tests, not a chain, so one detector entry can switch on several
      // detectors.
      if (d.Container) names.emplace_back("container");
      if (d.Host) names.emplace_back("host");
      if (d.Process) names.emplace_back("process");
      if (d.Service) names.emplace_back("service");
    }
    auto detected = sdkresource::Detect(ctx, names);
    if (!detected.ok()) return detected.error();
    kvs = detected->Attributes().ToSlice();
  }
  // Configured attributes follow the detected ones. A key found in both is passed to
  // sdkresource::New twice, in that order, so keep the order when changing this.
  for (const auto& a : cfg.Attributes) kvs.push_back(AttributeOf(a.Name, a.Value));
  return sdkresource::New(std::move(kvs), cfg.SchemaURL.value_or(""));
}

// Each section is optional, and an empty configuration returns the SDK in its constructed state.
// The sections must stay after the resource step, since each provider takes a copy of the resource
// when its options are filled.
Result<SDK> NewSDK(const Context& ctx, const SDKConfiguration& cfg, sdkbatch::ErrorHandler on_error) {
  if (!on_error) on_error = WriteToStderr;
  SDK sdk;
  if (cfg.Resource) {
    auto r = NewResource(ctx, *cfg.Resource);
    if (!r.ok()) return r.error();
    sdk.resource_ = std::move(*r);
  }

  if (cfg.LoggerProvider) {
    sdklog::LoggerProviderOptions o{sdk.resource_, {}};
    for (const auto& p : cfg.LoggerProvider->Processors) {
      auto proc = ProcessorOf<LogProcessors>(p, on_error);
      if (!proc.ok()) return proc.error();
      o.processors.push_back(std::move(*proc));
    }
    sdk.logger_provider_ = std::make_shared<sdklog::LoggerProvider>(std::move(o));
  }

  if (cfg.TracerProvider) {
    sdktrace::TracerProviderOptions o;
    o.resource = sdk.resource_;
    for (const auto& p : cfg.TracerProvider->Processors) {
      auto proc = ProcessorOf<SpanProcessors>(p, on_error);
      if (!proc.ok()) {
        sdk.Shutdown(ctx).IgnoreError();
        return proc.error();
      }
      o.processors.push_back(std::move(*proc));
    }
    if (cfg.TracerProvider->Sampler) {
      SamplerEnv env;
      // Without a service.name attribute the sampler environment keeps an empty name.
      if (auto name = sdk.resource_.Attributes().Value("service.name")) env.service_name = name->Emit();
      env.on_error = on_error;
      auto s = SamplerOf(*cfg.TracerProvider->Sampler, env);
      if (!s.ok()) {
        sdk.Shutdown(ctx).IgnoreError();
        return s.error();
      }
      o.sampler = *s;
    }
    // Without a limits block the tracer options keep their own limits. Once the block exists, all
    // six limits are set here, and those left out take the values given in these calls.
    if (const auto& l = cfg.TracerProvider->Limits) {
      auto bound = [](std::optional<int64_t> v, int def) {
        // Clamps while still in 64 bits, so 5000000000 becomes 2147483647 instead of wrapping, and
        // a negative number becomes 0. The value-length default of -1 is therefore reached only by
        // leaving the field out; writing -1 gives 0.
        return v ? static_cast<int>(std::clamp<int64_t>(*v, 0, std::numeric_limits<int>::max())) : def;
      };
      o.limits.attribute_count = bound(l->AttributeCountLimit, 128);
      o.limits.attribute_value_length = bound(l->AttributeValueLengthLimit, -1);
      o.limits.event_count = bound(l->EventCountLimit, 128);
      o.limits.event_attribute_count = bound(l->EventAttributeCountLimit, 128);
      o.limits.link_count = bound(l->LinkCountLimit, 128);
      o.limits.link_attribute_count = bound(l->LinkAttributeCountLimit, 128);
    }
    sdk.tracer_provider_ = std::make_shared<sdktrace::TracerProvider>(std::move(o));
  }

  if (cfg.MeterProvider) {
    sdkmetric::MeterProviderOptions o;
    o.resource = sdk.resource_;
    // Shuts down the readers collected so far, which no provider owns yet, and then the providers
    // already in sdk. It reads o by reference, so it works only until o is moved into
    // NewMeterProvider.
    auto fail = [&](const Error& e) -> Result<SDK> {
      for (const auto& r : o.readers) r->Shutdown(ctx).IgnoreError();
      sdk.Shutdown(ctx).IgnoreError();
      return e;
    };
    for (const auto& v : cfg.MeterProvider->Views) {
      auto view = ViewOf(v);
      if (!view.ok()) return fail(view.error());
      o.views.push_back(std::move(*view));
    }
    for (const auto& r : cfg.MeterProvider->Readers) {
      auto reader = ReaderOf(r, on_error);
      if (!reader.ok()) return fail(reader.error());
      o.readers.push_back(std::move(*reader));
    }
    // Copies the shared pointers because o is moved from on the next step. If the provider can't
    // be built, this copy is the way left to shut the readers down, and fail can't be used for
    // that.
    auto readers = o.readers;
    auto mp = sdkmetric::NewMeterProvider(std::move(o));
    if (!mp.ok()) {
      for (const auto& r : readers) r->Shutdown(ctx).IgnoreError();
      sdk.Shutdown(ctx).IgnoreError();
      return mp.error();
    }
    sdk.meter_provider_ = std::move(*mp);
  }
  return sdk;
}

}  // namespace kes::sdkconfig
