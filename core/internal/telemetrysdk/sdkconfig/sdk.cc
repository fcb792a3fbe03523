#include "core/internal/telemetrysdk/sdkconfig/sdk.h"

#include <cstdio>
#include <limits>
#include <set>

#include "core/base/text.h"
#include "core/internal/telemetrysdk/sdkotlp/exporters.h"
#include "core/internal/telemetrysdk/sdkprometheus/exporter.h"

namespace kes::sdkconfig {

namespace attribute = telemetry::attribute;
using std::chrono::milliseconds;

namespace {

Error UnknownKeys(std::string_view what, const Additional& additional) {
  std::string keys;
  for (const auto& [k, v] : additional) keys += (keys.empty() ? "" : ", ") + k;
  return Errorf("unsupported {} type {}", what, text::Quote(keys));
}

// "k1=v1,k2=v2" with percent-encoded values.
std::vector<std::pair<std::string, std::string>> ParseHeadersList(std::string_view list) {
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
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
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      std::string_view k = trim(item.substr(0, eq));
      if (!k.empty()) out.emplace_back(decode(k), decode(trim(item.substr(eq + 1))));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<sdkotlp::OTLPConfig> OTLPConfigOf(const OTLP& c) {
  if (!c.protocol) return NewError("field protocol in OTLP: required");
  sdkotlp::OTLPConfig o;
  o.protocol = *c.protocol;
  if (c.endpoint) {
    o.endpoint = *c.endpoint;
  } else {
    o.endpoint = o.protocol == "grpc" ? "https://localhost:4317" : "https://localhost:4318";
  }
  if (c.headers_list) o.headers = ParseHeadersList(c.headers_list->value());
  // The list of headers wins over the text form for the same name.
  for (const auto& h : c.headers) {
    std::erase_if(o.headers, [&](const auto& e) { return e.first == h.name; });
    o.headers.emplace_back(h.name, h.value ? h.value->value() : "");
  }
  o.certificate = c.certificate.value_or("");
  o.client_certificate = c.client_certificate.value_or("");
  o.client_key = c.client_key.value_or("");
  o.compression = c.compression.value_or("");
  o.insecure = c.insecure.value_or(false);
  o.timeout = milliseconds(c.timeout.value_or(10000));
  return o;
}

template <class Exporter>
sdkbatch::Options BatchOptionsOf(const BatchProcessor<Exporter>& b, int64_t default_delay) {
  sdkbatch::Options o;
  o.export_timeout = milliseconds(b.export_timeout.value_or(30000));
  o.max_export_batch_size = static_cast<size_t>(std::max<int64_t>(b.max_export_batch_size.value_or(512), 1));
  o.max_queue_size = static_cast<size_t>(std::max<int64_t>(b.max_queue_size.value_or(2048), 1));
  o.schedule_delay = milliseconds(b.schedule_delay.value_or(default_delay));
  return o;
}

Result<std::shared_ptr<sdklog::Exporter>> LogExporterOf(const LogRecordExporter& e) {
  if (!e.additional.empty()) return UnknownKeys("log exporter", e.additional);
  if (e.console) return sdkotlp::NewConsoleLogExporter();
  if (e.otlp) {
    auto c = OTLPConfigOf(*e.otlp);
    if (!c.ok()) return c.error();
    return sdkotlp::NewOTLPLogExporter(*c);
  }
  return NewError("no valid log exporter");
}

Result<std::shared_ptr<sdktrace::SpanExporter>> SpanExporterOf(const SpanExporter& e) {
  if (!e.additional.empty()) return UnknownKeys("span exporter", e.additional);
  if (e.console) return sdkotlp::NewConsoleSpanExporter();
  if (e.otlp) {
    auto c = OTLPConfigOf(*e.otlp);
    if (!c.ok()) return c.error();
    return sdkotlp::NewOTLPSpanExporter(*c);
  }
  if (e.zipkin) {
    if (!e.zipkin->endpoint) return NewError("field endpoint in Zipkin: required");
    return sdkotlp::NewZipkinSpanExporter(*e.zipkin->endpoint, milliseconds(e.zipkin->timeout.value_or(10000)));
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
  if (!p.additional.empty()) return UnknownKeys(fmt::format("{} processor", Signal::kSignal), p.additional);
  if (p.batch && p.simple) return Errorf("must not specify multiple {} processor types", Signal::kSignal);
  if (p.batch) {
    auto e = Signal::ExporterOf(p.batch->exporter);
    if (!e.ok()) return e.error();
    return Signal::Batch(*e, BatchOptionsOf(*p.batch, Signal::kScheduleDelay), h);
  }
  if (p.simple) {
    auto e = Signal::ExporterOf(p.simple->exporter);
    if (!e.ok()) return e.error();
    return Signal::Simple(*e, h);
  }
  return Errorf("unsupported {} processor type, must be one of simple or batch", Signal::kSignal);
}

Result<std::shared_ptr<const sdktrace::Sampler>> SamplerOf(const Sampler& s) {
  if (!s.additional.empty()) return UnknownKeys("sampler", s.additional);
  if (s.always_on) return sdktrace::AlwaysSample();
  if (s.always_off) return sdktrace::NeverSample();
  if (s.trace_id_ratio_based) return sdktrace::TraceIDRatioBased(s.trace_id_ratio_based->ratio.value_or(1));
  if (s.parent_based) {
    const ParentBasedSampler& pb = *s.parent_based;
    auto member = [](const SamplerRef& r) -> Result<std::shared_ptr<const sdktrace::Sampler>> {
      if (r.get() == nullptr) return std::shared_ptr<const sdktrace::Sampler>();
      return SamplerOf(*r.get());
    };
    sdktrace::ParentBasedOptions o;
    std::shared_ptr<const sdktrace::Sampler> root;
    for (auto [ref, out] : {std::pair{&pb.root, &root}, std::pair{&pb.remote_parent_sampled, &o.remote_parent_sampled},
                            std::pair{&pb.remote_parent_not_sampled, &o.remote_parent_not_sampled},
                            std::pair{&pb.local_parent_sampled, &o.local_parent_sampled},
                            std::pair{&pb.local_parent_not_sampled, &o.local_parent_not_sampled}}) {
      auto m = member(*ref);
      if (!m.ok()) return m.error();
      *out = *m;
    }
    return sdktrace::ParentBased(root, o);
  }
  if (s.jaeger_remote) return NewError("unsupported sampler type \"jaeger_remote\"");
  return NewError("no valid sampler");
}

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

Result<sdkmetric::View> ViewOf(const View& v) {
  sdkmetric::View out;
  if (v.selector) {
    const ViewSelector& s = *v.selector;
    out.selector.instrument_name = s.instrument_name.value_or("");
    if (s.instrument_type) {
      auto k = InstrumentKindOf(*s.instrument_type);
      if (!k.ok()) return k.error();
      out.selector.instrument_kind = *k;
    }
    out.selector.meter_name = s.meter_name.value_or("");
    out.selector.meter_version = s.meter_version.value_or("");
    out.selector.meter_schema_url = s.meter_schema_url.value_or("");
    out.selector.unit = s.unit.value_or("");
  }
  if (v.stream) {
    const ViewStream& s = *v.stream;
    out.stream.name = s.name.value_or("");
    out.stream.description = s.description.value_or("");
    if (s.attribute_keys) {
      out.stream.attribute_filter.included.insert(s.attribute_keys->included.begin(), s.attribute_keys->included.end());
      out.stream.attribute_filter.excluded.insert(s.attribute_keys->excluded.begin(), s.attribute_keys->excluded.end());
    }
    if (s.aggregation) {
      const Aggregation& a = *s.aggregation;
      int set = (a.default_ ? 1 : 0) + (a.drop ? 1 : 0) + (a.sum ? 1 : 0) + (a.last_value ? 1 : 0) +
                (a.explicit_bucket_histogram ? 1 : 0) + (a.base2_exponential_bucket_histogram ? 1 : 0);
      if (set > 1) return NewError("must not specify multiple aggregations");
      if (a.drop) {
        out.stream.aggregation = sdkmetric::Aggregation::Drop();
      } else if (a.sum) {
        out.stream.aggregation = sdkmetric::Aggregation::Sum();
      } else if (a.last_value) {
        out.stream.aggregation = sdkmetric::Aggregation::LastValue();
      } else if (a.explicit_bucket_histogram) {
        const auto& h = *a.explicit_bucket_histogram;
        sdkmetric::Aggregation agg{sdkmetric::Aggregation::Kind::kExplicitBucketHistogram};
        if (!h.boundaries.empty()) agg.boundaries = h.boundaries;
        agg.record_min_max = h.record_min_max.value_or(true);
        out.stream.aggregation = std::move(agg);
      } else if (a.base2_exponential_bucket_histogram) {
        const auto& h = *a.base2_exponential_bucket_histogram;
        out.stream.aggregation = sdkmetric::Aggregation::Base2ExponentialBucketHistogram(
            static_cast<int32_t>(h.max_size.value_or(160)), static_cast<int32_t>(h.max_scale.value_or(20)),
            h.record_min_max.value_or(true));
      }
    }
  }
  return out;
}

Result<std::shared_ptr<sdkmetric::Reader>> ReaderOf(const MetricReader& r, const sdkbatch::ErrorHandler& h) {
  if (r.periodic && r.pull) return NewError("must not specify multiple metric reader types");
  if (r.periodic) {
    const PeriodicMetricReader& p = *r.periodic;
    if (!p.producers.empty()) return NewError("unsupported metric producer");
    const PushMetricExporter& e = p.exporter;
    if (!e.additional.empty()) return UnknownKeys("metric exporter", e.additional);
    std::shared_ptr<sdkmetric::Exporter> exp;
    if (e.console) {
      exp = sdkotlp::NewConsoleMetricExporter();
    } else if (e.otlp) {
      auto c = OTLPConfigOf(e.otlp->otlp);
      if (!c.ok()) return c.error();
      auto x = sdkotlp::NewOTLPMetricExporter(*c, e.otlp->temporality_preference.value_or(""),
                                              e.otlp->default_histogram_aggregation.value_or(""));
      if (!x.ok()) return x.error();
      exp = *x;
    } else {
      return NewError("no valid metric exporter");
    }
    sdkmetric::PeriodicReaderOptions o;
    o.interval = milliseconds(p.interval.value_or(60000));
    o.timeout = milliseconds(p.timeout.value_or(30000));
    o.on_error = h;
    return std::shared_ptr<sdkmetric::Reader>(std::make_shared<sdkmetric::PeriodicReader>(exp, o));
  }
  if (r.pull) {
    const PullMetricReader& p = *r.pull;
    if (!p.producers.empty()) return NewError("unsupported metric producer");
    if (!p.exporter.additional.empty()) return UnknownKeys("metric exporter", p.exporter.additional);
    if (!p.exporter.prometheus) return NewError("no valid metric exporter");
    const Prometheus& pc = *p.exporter.prometheus;
    sdkprometheus::ExporterOptions o;
    o.host = pc.host.value_or("localhost");
    const int64_t port = pc.port.value_or(9464);
    if (port < 0 || port > 65535) return Errorf("invalid port {} for Prometheus exporter", port);
    o.port = static_cast<uint16_t>(port);
    o.exposition.without_scope_info = pc.without_scope_info.value_or(false);
    o.exposition.without_type_suffix = pc.without_type_suffix.value_or(false);
    o.exposition.without_units = pc.without_units.value_or(false);
    if (pc.with_resource_constant_labels) {
      std::set<std::string, std::less<>> included(pc.with_resource_constant_labels->included.begin(),
                                                  pc.with_resource_constant_labels->included.end());
      std::set<std::string, std::less<>> excluded;
      for (const auto& k : pc.with_resource_constant_labels->excluded) {
        if (included.count(k) != 0) return Errorf("attribute cannot be in both include and exclude list: {}", k);
        excluded.insert(k);
      }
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

void WriteToStderr(const Error& e) { std::fprintf(stderr, "telemetry export failed: %s\n", e.Message().c_str()); }

}  // namespace

SDK::SDK()
    : logger_provider_(std::make_shared<sdklog::LoggerProvider>(sdklog::LoggerProviderOptions{})),
      meter_provider_(*sdkmetric::NewMeterProvider(sdkmetric::MeterProviderOptions{})),
      tracer_provider_(std::make_shared<sdktrace::TracerProvider>(
          sdktrace::TracerProviderOptions{{}, {}, sdktrace::NeverSample(), {}})) {}

Error SDK::Shutdown(const Context& ctx) const {
  return Join({tracer_provider_->Shutdown(ctx), meter_provider_->Shutdown(ctx), logger_provider_->Shutdown(ctx)}, "\n");
}

Result<sdkresource::Resource> NewResource(const Context& ctx, const Resource& cfg) {
  std::vector<attribute::KeyValue> kvs;
  if (cfg.detection) {
    std::vector<std::string> names;
    for (const auto& d : cfg.detection->detectors) {
      if (d.container) names.emplace_back("container");
      if (d.host) names.emplace_back("host");
      if (d.process) names.emplace_back("process");
      if (d.service) names.emplace_back("service");
    }
    auto detected = sdkresource::Detect(ctx, names);
    if (!detected.ok()) return detected.error();
    kvs = detected->Attributes().ToSlice();
  }
  for (const auto& a : cfg.attributes) kvs.push_back(AttributeOf(a.name, a.value));
  return sdkresource::New(std::move(kvs), cfg.schema_url.value_or(""));
}

Result<SDK> NewSDK(const Context& ctx, const SDKConfiguration& cfg, sdkbatch::ErrorHandler on_error) {
  if (!on_error) on_error = WriteToStderr;
  SDK sdk;
  if (cfg.resource) {
    auto r = NewResource(ctx, *cfg.resource);
    if (!r.ok()) return r.error();
    sdk.resource_ = std::move(*r);
  }

  if (cfg.logger_provider) {
    sdklog::LoggerProviderOptions o{sdk.resource_, {}};
    for (const auto& p : cfg.logger_provider->processors) {
      auto proc = ProcessorOf<LogProcessors>(p, on_error);
      if (!proc.ok()) return proc.error();
      o.processors.push_back(std::move(*proc));
    }
    sdk.logger_provider_ = std::make_shared<sdklog::LoggerProvider>(std::move(o));
  }

  if (cfg.tracer_provider) {
    sdktrace::TracerProviderOptions o;
    o.resource = sdk.resource_;
    for (const auto& p : cfg.tracer_provider->processors) {
      auto proc = ProcessorOf<SpanProcessors>(p, on_error);
      if (!proc.ok()) {
        sdk.Shutdown(ctx).IgnoreError();
        return proc.error();
      }
      o.processors.push_back(std::move(*proc));
    }
    if (cfg.tracer_provider->sampler) {
      auto s = SamplerOf(*cfg.tracer_provider->sampler);
      if (!s.ok()) {
        sdk.Shutdown(ctx).IgnoreError();
        return s.error();
      }
      o.sampler = *s;
    }
    if (const auto& l = cfg.tracer_provider->limits) {
      auto bound = [](std::optional<int64_t> v, int def) {
        return v ? static_cast<int>(std::clamp<int64_t>(*v, 0, std::numeric_limits<int>::max())) : def;
      };
      o.limits.attribute_count = bound(l->attribute_count_limit, 128);
      o.limits.attribute_value_length = bound(l->attribute_value_length_limit, -1);
      o.limits.event_count = bound(l->event_count_limit, 128);
      o.limits.event_attribute_count = bound(l->event_attribute_count_limit, 128);
      o.limits.link_count = bound(l->link_count_limit, 128);
      o.limits.link_attribute_count = bound(l->link_attribute_count_limit, 128);
    }
    sdk.tracer_provider_ = std::make_shared<sdktrace::TracerProvider>(std::move(o));
  }

  if (cfg.meter_provider) {
    sdkmetric::MeterProviderOptions o;
    o.resource = sdk.resource_;
    auto fail = [&](const Error& e) -> Result<SDK> {
      for (const auto& r : o.readers) r->Shutdown(ctx).IgnoreError();
      sdk.Shutdown(ctx).IgnoreError();
      return e;
    };
    for (const auto& v : cfg.meter_provider->views) {
      auto view = ViewOf(v);
      if (!view.ok()) return fail(view.error());
      o.views.push_back(std::move(*view));
    }
    for (const auto& r : cfg.meter_provider->readers) {
      auto reader = ReaderOf(r, on_error);
      if (!reader.ok()) return fail(reader.error());
      o.readers.push_back(std::move(*reader));
    }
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
