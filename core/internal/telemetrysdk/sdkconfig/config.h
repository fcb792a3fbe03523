// The declarative configuration of the telemetry SDK (schema version 0.3.0): processors and
// exporters of log records and spans, metric readers and views, samplers, span limits and the
// resource. Every record lists its keys once (Visit); durations are integers in milliseconds.
// Unknown keys inside a processor, an exporter choice, a sampler or a producer are kept in
// `additional` and refused when the SDK is built (NewSDK); unknown keys elsewhere are refused by
// decoding.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/config/configopaque/opaque.h"
#include "core/confmap/confmap.h"

namespace kes::sdkconfig {

using Additional = std::map<std::string, confmap::Value>;

// A record without keys of its own (console exporters, always-on samplers, empty aggregations).
struct Empty {
  template <class V>
  void Visit(V&) {}
};

// A record whose keys are all kept as they are (console exporters).
struct Console {
  Additional properties;
  template <class V>
  void Visit(V& v) {
    v.Remain("properties", properties);
  }
};

// The value of a request header: decoded as text and, being a secret, written as "[REDACTED]"
// whatever the encoding options.
class HeaderValue {
 public:
  HeaderValue() = default;
  explicit HeaderValue(std::string v) : v_(std::move(v)) {}
  Error UnmarshalText(std::string_view t) {
    v_ = std::string(t);
    return Error();
  }
  std::string MarshalText() const { return "[REDACTED]"; }
  const std::string& value() const { return v_; }
  friend bool operator==(const HeaderValue&, const HeaderValue&) = default;

 private:
  std::string v_;
};

struct NameStringValuePair {
  std::string name;
  std::optional<HeaderValue> value;
  template <class V>
  void Visit(V& v) {
    v("name", name);
    v("value", value);
  }
};

struct OTLP {
  std::optional<std::string> certificate;
  std::optional<std::string> client_certificate;
  std::optional<std::string> client_key;
  std::optional<std::string> compression;
  std::optional<std::string> endpoint;
  std::vector<NameStringValuePair> headers;
  // "name=value,..."; a secret like the header values, written in clear only when the encoding
  // asks for secrets unredacted.
  std::optional<configopaque::String> headers_list;
  std::optional<bool> insecure;
  std::optional<std::string> protocol;
  std::optional<int64_t> timeout;
  template <class V>
  void Visit(V& v) {
    v("certificate", certificate, confmap::kOmitEmpty);
    v("client_certificate", client_certificate, confmap::kOmitEmpty);
    v("client_key", client_key, confmap::kOmitEmpty);
    v("compression", compression, confmap::kOmitEmpty);
    v("endpoint", endpoint, confmap::kOmitEmpty);
    v("headers", headers, confmap::kOmitEmpty);
    v("headers_list", headers_list, confmap::kOmitEmpty);
    v("insecure", insecure, confmap::kOmitEmpty);
    v("protocol", protocol, confmap::kOmitEmpty);
    v("timeout", timeout, confmap::kOmitEmpty);
  }
};

struct OTLPMetric {
  OTLP otlp;
  std::optional<std::string> temporality_preference;
  std::optional<std::string> default_histogram_aggregation;
  template <class V>
  void Visit(V& v) {
    v.Squash("otlp", otlp);
    v("temporality_preference", temporality_preference, confmap::kOmitEmpty);
    v("default_histogram_aggregation", default_histogram_aggregation, confmap::kOmitEmpty);
  }
};

struct Zipkin {
  std::optional<std::string> endpoint;
  std::optional<int64_t> timeout;
  template <class V>
  void Visit(V& v) {
    v("endpoint", endpoint, confmap::kOmitEmpty);
    v("timeout", timeout, confmap::kOmitEmpty);
  }
};

struct IncludeExclude {
  std::vector<std::string> included;
  std::vector<std::string> excluded;
  template <class V>
  void Visit(V& v) {
    v("included", included, confmap::kOmitEmpty);
    v("excluded", excluded, confmap::kOmitEmpty);
  }
};

struct LogRecordExporter {
  std::optional<Console> console;
  std::optional<OTLP> otlp;
  Additional additional;
  template <class V>
  void Visit(V& v) {
    v("console", console, confmap::kOmitEmpty);
    v("otlp", otlp, confmap::kOmitEmpty);
    v.Remain("additional", additional);
  }
};

struct SpanExporter {
  std::optional<Console> console;
  std::optional<OTLP> otlp;
  std::optional<Zipkin> zipkin;
  Additional additional;
  template <class V>
  void Visit(V& v) {
    v("console", console, confmap::kOmitEmpty);
    v("otlp", otlp, confmap::kOmitEmpty);
    v("zipkin", zipkin, confmap::kOmitEmpty);
    v.Remain("additional", additional);
  }
};

template <class Exporter>
struct BatchProcessor {
  Exporter exporter;
  std::optional<int64_t> export_timeout;
  std::optional<int64_t> max_export_batch_size;
  std::optional<int64_t> max_queue_size;
  std::optional<int64_t> schedule_delay;
  template <class V>
  void Visit(V& v) {
    v("exporter", exporter);
    v("export_timeout", export_timeout, confmap::kOmitEmpty);
    v("max_export_batch_size", max_export_batch_size, confmap::kOmitEmpty);
    v("max_queue_size", max_queue_size, confmap::kOmitEmpty);
    v("schedule_delay", schedule_delay, confmap::kOmitEmpty);
  }
};

template <class Exporter>
struct SimpleProcessor {
  Exporter exporter;
  template <class V>
  void Visit(V& v) {
    v("exporter", exporter);
  }
};

template <class Exporter>
struct Processor {
  std::optional<BatchProcessor<Exporter>> batch;
  std::optional<SimpleProcessor<Exporter>> simple;
  Additional additional;
  template <class V>
  void Visit(V& v) {
    v("batch", batch, confmap::kOmitEmpty);
    v("simple", simple, confmap::kOmitEmpty);
    v.Remain("additional", additional);
  }
};

using LogRecordProcessor = Processor<LogRecordExporter>;
using SpanProcessor = Processor<SpanExporter>;

struct Prometheus {
  std::optional<std::string> host;
  std::optional<int64_t> port;
  std::optional<bool> without_scope_info;
  std::optional<bool> without_type_suffix;
  std::optional<bool> without_units;
  std::optional<IncludeExclude> with_resource_constant_labels;
  template <class V>
  void Visit(V& v) {
    v("host", host, confmap::kOmitEmpty);
    v("port", port, confmap::kOmitEmpty);
    v("without_scope_info", without_scope_info, confmap::kOmitEmpty);
    v("without_type_suffix", without_type_suffix, confmap::kOmitEmpty);
    v("without_units", without_units, confmap::kOmitEmpty);
    v("with_resource_constant_labels", with_resource_constant_labels, confmap::kOmitEmpty);
  }
};

struct PushMetricExporter {
  std::optional<Console> console;
  std::optional<OTLPMetric> otlp;
  Additional additional;
  template <class V>
  void Visit(V& v) {
    v("console", console, confmap::kOmitEmpty);
    v("otlp", otlp, confmap::kOmitEmpty);
    v.Remain("additional", additional);
  }
};

struct PullMetricExporter {
  std::optional<Prometheus> prometheus;
  Additional additional;
  template <class V>
  void Visit(V& v) {
    v("prometheus", prometheus, confmap::kOmitEmpty);
    v.Remain("additional", additional);
  }
};

// A source of metrics other than the SDK's own instruments; none is supported.
struct MetricProducer {
  Additional additional;
  template <class V>
  void Visit(V& v) {
    v.Remain("additional", additional);
  }
};

struct PeriodicMetricReader {
  PushMetricExporter exporter;
  std::optional<int64_t> interval;
  std::optional<int64_t> timeout;
  std::vector<MetricProducer> producers;
  template <class V>
  void Visit(V& v) {
    v("exporter", exporter);
    v("interval", interval, confmap::kOmitEmpty);
    v("timeout", timeout, confmap::kOmitEmpty);
    v("producers", producers, confmap::kOmitEmpty);
  }
};

struct PullMetricReader {
  PullMetricExporter exporter;
  std::vector<MetricProducer> producers;
  template <class V>
  void Visit(V& v) {
    v("exporter", exporter);
    v("producers", producers, confmap::kOmitEmpty);
  }
};

struct MetricReader {
  std::optional<PeriodicMetricReader> periodic;
  std::optional<PullMetricReader> pull;
  template <class V>
  void Visit(V& v) {
    v("periodic", periodic, confmap::kOmitEmpty);
    v("pull", pull, confmap::kOmitEmpty);
  }
};

struct ExplicitBucketHistogramAggregation {
  std::vector<double> boundaries;
  std::optional<bool> record_min_max;
  template <class V>
  void Visit(V& v) {
    v("boundaries", boundaries, confmap::kOmitEmpty);
    v("record_min_max", record_min_max, confmap::kOmitEmpty);
  }
};

struct Base2ExponentialBucketHistogramAggregation {
  std::optional<int64_t> max_scale;
  std::optional<int64_t> max_size;
  std::optional<bool> record_min_max;
  template <class V>
  void Visit(V& v) {
    v("max_scale", max_scale, confmap::kOmitEmpty);
    v("max_size", max_size, confmap::kOmitEmpty);
    v("record_min_max", record_min_max, confmap::kOmitEmpty);
  }
};

struct Aggregation {
  std::optional<Base2ExponentialBucketHistogramAggregation> base2_exponential_bucket_histogram;
  std::optional<Empty> default_;
  std::optional<Empty> drop;
  std::optional<ExplicitBucketHistogramAggregation> explicit_bucket_histogram;
  std::optional<Empty> last_value;
  std::optional<Empty> sum;
  template <class V>
  void Visit(V& v) {
    v("base2_exponential_bucket_histogram", base2_exponential_bucket_histogram, confmap::kOmitEmpty);
    v("default", default_, confmap::kOmitEmpty);
    v("drop", drop, confmap::kOmitEmpty);
    v("explicit_bucket_histogram", explicit_bucket_histogram, confmap::kOmitEmpty);
    v("last_value", last_value, confmap::kOmitEmpty);
    v("sum", sum, confmap::kOmitEmpty);
  }
};

struct ViewSelector {
  std::optional<std::string> instrument_name;
  std::optional<std::string> instrument_type;
  std::optional<std::string> meter_name;
  std::optional<std::string> meter_schema_url;
  std::optional<std::string> meter_version;
  std::optional<std::string> unit;
  template <class V>
  void Visit(V& v) {
    v("instrument_name", instrument_name, confmap::kOmitEmpty);
    v("instrument_type", instrument_type, confmap::kOmitEmpty);
    v("meter_name", meter_name, confmap::kOmitEmpty);
    v("meter_schema_url", meter_schema_url, confmap::kOmitEmpty);
    v("meter_version", meter_version, confmap::kOmitEmpty);
    v("unit", unit, confmap::kOmitEmpty);
  }
};

struct ViewStream {
  std::optional<Aggregation> aggregation;
  std::optional<IncludeExclude> attribute_keys;
  std::optional<std::string> description;
  std::optional<std::string> name;
  template <class V>
  void Visit(V& v) {
    v("aggregation", aggregation, confmap::kOmitEmpty);
    v("attribute_keys", attribute_keys, confmap::kOmitEmpty);
    v("description", description, confmap::kOmitEmpty);
    v("name", name, confmap::kOmitEmpty);
  }
};

struct View {
  std::optional<ViewSelector> selector;
  std::optional<ViewStream> stream;
  template <class V>
  void Visit(V& v) {
    v("selector", selector, confmap::kOmitEmpty);
    v("stream", stream, confmap::kOmitEmpty);
  }
};

struct SpanLimits {
  std::optional<int64_t> attribute_count_limit;
  std::optional<int64_t> attribute_value_length_limit;
  std::optional<int64_t> event_attribute_count_limit;
  std::optional<int64_t> event_count_limit;
  std::optional<int64_t> link_attribute_count_limit;
  std::optional<int64_t> link_count_limit;
  template <class V>
  void Visit(V& v) {
    v("attribute_count_limit", attribute_count_limit, confmap::kOmitEmpty);
    v("attribute_value_length_limit", attribute_value_length_limit, confmap::kOmitEmpty);
    v("event_attribute_count_limit", event_attribute_count_limit, confmap::kOmitEmpty);
    v("event_count_limit", event_count_limit, confmap::kOmitEmpty);
    v("link_attribute_count_limit", link_attribute_count_limit, confmap::kOmitEmpty);
    v("link_count_limit", link_count_limit, confmap::kOmitEmpty);
  }
};

struct Sampler;

// A nested sampler (the parent-based sampler's members), absent until given.
class SamplerRef {
 public:
  SamplerRef();
  SamplerRef(const SamplerRef& o);
  SamplerRef& operator=(const SamplerRef& o);
  SamplerRef(SamplerRef&&) noexcept;
  SamplerRef& operator=(SamplerRef&&) noexcept;
  ~SamplerRef();
  explicit SamplerRef(Sampler s);

  const Sampler* get() const { return p_.get(); }
  bool IsZero() const { return p_ == nullptr; }
  Error Unmarshal(confmap::Conf& conf);
  Error Marshal(confmap::Conf& conf) const;

 private:
  std::unique_ptr<Sampler> p_;
};

struct TraceIDRatioBasedSampler {
  std::optional<double> ratio;
  template <class V>
  void Visit(V& v) {
    v("ratio", ratio, confmap::kOmitEmpty);
  }
};

struct ParentBasedSampler {
  SamplerRef local_parent_not_sampled;
  SamplerRef local_parent_sampled;
  SamplerRef remote_parent_not_sampled;
  SamplerRef remote_parent_sampled;
  SamplerRef root;
  template <class V>
  void Visit(V& v) {
    v("local_parent_not_sampled", local_parent_not_sampled, confmap::kOmitEmpty);
    v("local_parent_sampled", local_parent_sampled, confmap::kOmitEmpty);
    v("remote_parent_not_sampled", remote_parent_not_sampled, confmap::kOmitEmpty);
    v("remote_parent_sampled", remote_parent_sampled, confmap::kOmitEmpty);
    v("root", root, confmap::kOmitEmpty);
  }
};

struct JaegerRemoteSampler {
  std::optional<std::string> endpoint;
  SamplerRef initial_sampler;
  std::optional<int64_t> interval;
  template <class V>
  void Visit(V& v) {
    v("endpoint", endpoint, confmap::kOmitEmpty);
    v("initial_sampler", initial_sampler, confmap::kOmitEmpty);
    v("interval", interval, confmap::kOmitEmpty);
  }
};

struct Sampler {
  std::optional<Empty> always_off;
  std::optional<Empty> always_on;
  std::optional<JaegerRemoteSampler> jaeger_remote;
  std::optional<ParentBasedSampler> parent_based;
  std::optional<TraceIDRatioBasedSampler> trace_id_ratio_based;
  Additional additional;
  template <class V>
  void Visit(V& v) {
    v("always_off", always_off, confmap::kOmitEmpty);
    v("always_on", always_on, confmap::kOmitEmpty);
    v("jaeger_remote", jaeger_remote, confmap::kOmitEmpty);
    v("parent_based", parent_based, confmap::kOmitEmpty);
    v("trace_id_ratio_based", trace_id_ratio_based, confmap::kOmitEmpty);
    v.Remain("additional", additional);
  }
};

struct AttributeNameValue {
  std::string name;
  confmap::Value value;
  std::optional<std::string> type;
  template <class V>
  void Visit(V& v) {
    v("name", name);
    v("value", value);
    v("type", type, confmap::kOmitEmpty);
  }
};

struct ExperimentalResourceDetector {
  std::optional<Empty> container;
  std::optional<Empty> host;
  std::optional<Empty> process;
  std::optional<Empty> service;
  template <class V>
  void Visit(V& v) {
    v("container", container, confmap::kOmitEmpty);
    v("host", host, confmap::kOmitEmpty);
    v("process", process, confmap::kOmitEmpty);
    v("service", service, confmap::kOmitEmpty);
  }
};

struct ExperimentalResourceDetection {
  // Accepted; filters nothing.
  std::optional<IncludeExclude> attributes;
  std::vector<ExperimentalResourceDetector> detectors;
  template <class V>
  void Visit(V& v) {
    v("attributes", attributes, confmap::kOmitEmpty);
    v("detectors", detectors, confmap::kOmitEmpty);
  }
};

struct LoggerProvider {
  std::vector<LogRecordProcessor> processors;
};

struct MeterProvider {
  std::vector<MetricReader> readers;
  std::vector<View> views;
};

struct TracerProvider {
  std::vector<SpanProcessor> processors;
  std::optional<SpanLimits> limits;
  std::optional<Sampler> sampler;
};

struct Resource {
  std::vector<AttributeNameValue> attributes;
  std::optional<std::string> schema_url;
  std::optional<ExperimentalResourceDetection> detection;
};

// What one SDK instance is built from; an absent provider is one that records nothing.
struct SDKConfiguration {
  std::optional<LoggerProvider> logger_provider;
  std::optional<MeterProvider> meter_provider;
  std::optional<TracerProvider> tracer_provider;
  std::optional<Resource> resource;
};

}  // namespace kes::sdkconfig
