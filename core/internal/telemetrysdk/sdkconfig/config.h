// The declarative configuration of the telemetry SDK (schema version 0.3.0): processors and
// exporters of log records and spans, metric readers and views, samplers, span limits and the
// resource. Every record lists its keys once (Visit); durations are integers in milliseconds.
// Unknown keys inside a processor, an exporter choice, a sampler or a producer are kept in
// `Additional` and refused when the SDK is built (NewSDK); unknown keys elsewhere are refused by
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
  // Visits nothing. An Empty inside an optional tells by its presence alone that the key was
  // given.
  template <class V>
  void Visit(V&) {}
};

// A record whose keys are all kept as they are (console exporters).
struct Console {
  Additional Properties;
  template <class V>
  void Visit(V& v) {
    // No key is claimed by name, so whatever the user wrote lands in Properties.
    v.Remain("properties", Properties);
  }
};

// The value of a request header: decoded as text and, being a secret, written as "[REDACTED]"
// whatever the encoding options.
class HeaderValue {
 public:
  HeaderValue() = default;
  // Explicit, so that a plain string doesn't turn into a header value unnoticed.
  explicit HeaderValue(std::string v) : v_(std::move(v)) {}
  Error UnmarshalText(std::string_view t) {
    v_ = std::string(t);
    return Error();
  }
  // The secret is lost on encoding: decoding the written text again yields the literal
  // "[REDACTED]" as the value.
  std::string MarshalText() const { return "[REDACTED]"; }
  // Gives the value in clear, for sending the header. Keep the result out of logs and messages.
  const std::string& value() const { return v_; }
  // Compares the real values, so two different secrets are unequal although both are written
  // alike.
  friend bool operator==(const HeaderValue&, const HeaderValue&) = default;

 private:
  std::string v_;
};

struct NameStringValuePair {
  std::string Name;
  // Optional, so a header without a value can be told from one whose value is empty text.
  std::optional<HeaderValue> Value;
  template <class V>
  void Visit(V& v) {
    // Name and value are visited without kOmitEmpty, unlike the optional settings of the other
    // records.
    v("name", Name);
    v("value", Value);
  }
};

// Settings of one OTLP connection. The scalar ones are optional, so the code that reads them can
// tell an unset key from false, zero or empty text and choose its own default.
struct OTLP {
  std::optional<std::string> Certificate;
  std::optional<std::string> ClientCertificate;
  std::optional<std::string> ClientKey;
  std::optional<std::string> Compression;
  std::optional<std::string> Endpoint;
  // Headers can come as this list or as the single string in HeadersList. The record keeps both
  // and doesn't merge them.
  std::vector<NameStringValuePair> Headers;
  // "name=value,..."; a secret like the header values, written in clear only when the encoding
  // asks for secrets unredacted.
  std::optional<configopaque::String> HeadersList;
  std::optional<bool> Insecure;
  std::optional<std::string> Protocol;
  // In milliseconds, so 10000 stands for ten seconds.
  std::optional<int64_t> Timeout;
  template <class V>
  void Visit(V& v) {
    v("certificate", Certificate, confmap::kOmitEmpty);
    v("client_certificate", ClientCertificate, confmap::kOmitEmpty);
    v("client_key", ClientKey, confmap::kOmitEmpty);
    v("compression", Compression, confmap::kOmitEmpty);
    v("endpoint", Endpoint, confmap::kOmitEmpty);
    v("headers", Headers, confmap::kOmitEmpty);
    v("headers_list", HeadersList, confmap::kOmitEmpty);
    v("insecure", Insecure, confmap::kOmitEmpty);
    v("protocol", Protocol, confmap::kOmitEmpty);
    v("timeout", Timeout, confmap::kOmitEmpty);
  }
};

struct OTLPMetric {
  // The type is written with its namespace because the member has the same name and hides it
  // inside the struct. The same holds for the other members named like their types.
  sdkconfig::OTLP OTLP;
  // Kept as plain text. An unknown word is not noticed at this point.
  std::optional<std::string> TemporalityPreference;
  std::optional<std::string> DefaultHistogramAggregation;
  template <class V>
  void Visit(V& v) {
    // Squash puts the connection keys on the same level as the two metric keys, so endpoint stands
    // beside temporality_preference and not under a nested otlp key.
    v.Squash("otlp", OTLP);
    v("temporality_preference", TemporalityPreference, confmap::kOmitEmpty);
    v("default_histogram_aggregation", DefaultHistogramAggregation, confmap::kOmitEmpty);
  }
};

struct Zipkin {
  std::optional<std::string> Endpoint;
  std::optional<int64_t> Timeout;
  template <class V>
  void Visit(V& v) {
    v("endpoint", Endpoint, confmap::kOmitEmpty);
    v("timeout", Timeout, confmap::kOmitEmpty);
  }
};

// Two lists of names. An empty list and a missing one look the same here, so neither can carry a
// meaning of its own.
struct IncludeExclude {
  std::vector<std::string> Included;
  std::vector<std::string> Excluded;
  template <class V>
  void Visit(V& v) {
    v("included", Included, confmap::kOmitEmpty);
    v("excluded", Excluded, confmap::kOmitEmpty);
  }
};

// One optional for each kind of exporter. The record itself doesn't stop a user from giving
// several kinds or none.
struct LogRecordExporter {
  std::optional<sdkconfig::Console> Console;
  std::optional<sdkconfig::OTLP> OTLP;
  sdkconfig::Additional Additional;
  template <class V>
  void Visit(V& v) {
    v("console", Console, confmap::kOmitEmpty);
    v("otlp", OTLP, confmap::kOmitEmpty);
    // A kind that log records don't have, such as zipkin, ends up here and not in a decoding
    // error.
    v.Remain("additional", Additional);
  }
};

struct SpanExporter {
  std::optional<sdkconfig::Console> Console;
  std::optional<sdkconfig::OTLP> OTLP;
  // The one kind that spans have beyond those of log records.
  std::optional<sdkconfig::Zipkin> Zipkin;
  sdkconfig::Additional Additional;
  template <class V>
  void Visit(V& v) {
    v("console", Console, confmap::kOmitEmpty);
    v("otlp", OTLP, confmap::kOmitEmpty);
    v("zipkin", Zipkin, confmap::kOmitEmpty);
    v.Remain("additional", Additional);
  }
};

// Shared by log records and spans, which differ only in the exporter type put in for ExporterT.
template <class ExporterT>
struct BatchProcessor {
  // Not optional: when the key is missing, this is an exporter with no kind chosen.
  ExporterT Exporter;
  // This and the schedule delay are milliseconds, while the two sizes count items. All four stay
  // unset when not given.
  std::optional<int64_t> ExportTimeout;
  std::optional<int64_t> MaxExportBatchSize;
  std::optional<int64_t> MaxQueueSize;
  std::optional<int64_t> ScheduleDelay;
  template <class V>
  void Visit(V& v) {
    v("exporter", Exporter);
    v("export_timeout", ExportTimeout, confmap::kOmitEmpty);
    v("max_export_batch_size", MaxExportBatchSize, confmap::kOmitEmpty);
    v("max_queue_size", MaxQueueSize, confmap::kOmitEmpty);
    v("schedule_delay", ScheduleDelay, confmap::kOmitEmpty);
  }
};

// Has no queue, size or delay settings, as the exporter is its only key.
template <class ExporterT>
struct SimpleProcessor {
  ExporterT Exporter;
  template <class V>
  void Visit(V& v) {
    v("exporter", Exporter);
  }
};

// Says how records are handed to the exporter, batch or simple. Both are optional, and the struct
// doesn't enforce that exactly one is given.
template <class ExporterT>
struct Processor {
  std::optional<BatchProcessor<ExporterT>> Batch;
  std::optional<SimpleProcessor<ExporterT>> Simple;
  sdkconfig::Additional Additional;
  template <class V>
  void Visit(V& v) {
    v("batch", Batch, confmap::kOmitEmpty);
    v("simple", Simple, confmap::kOmitEmpty);
    v.Remain("additional", Additional);
  }
};

using LogRecordProcessor = Processor<LogRecordExporter>;
using SpanProcessor = Processor<SpanExporter>;

struct Prometheus {
  std::optional<std::string> Host;
  // Wider than a port number, so the type alone doesn't keep the value between 0 and 65535.
  std::optional<int64_t> Port;
  // Three states for each of these flags: true, false and not given.
  std::optional<bool> WithoutScopeInfo;
  std::optional<bool> WithoutTypeSuffix;
  std::optional<bool> WithoutUnits;
  std::optional<IncludeExclude> WithResourceConstantLabels;
  template <class V>
  void Visit(V& v) {
    v("host", Host, confmap::kOmitEmpty);
    v("port", Port, confmap::kOmitEmpty);
    v("without_scope_info", WithoutScopeInfo, confmap::kOmitEmpty);
    v("without_type_suffix", WithoutTypeSuffix, confmap::kOmitEmpty);
    v("without_units", WithoutUnits, confmap::kOmitEmpty);
    v("with_resource_constant_labels", WithResourceConstantLabels, confmap::kOmitEmpty);
  }
};

struct PushMetricExporter {
  std::optional<sdkconfig::Console> Console;
  // Takes the metric form of the OTLP settings, which adds temporality and histogram aggregation
  // to the connection keys.
  std::optional<OTLPMetric> OTLP;
  sdkconfig::Additional Additional;
  template <class V>
  void Visit(V& v) {
    v("console", Console, confmap::kOmitEmpty);
    v("otlp", OTLP, confmap::kOmitEmpty);
    v.Remain("additional", Additional);
  }
};

// Kept apart from the push exporters, so a reader can't be given an exporter of the other kind:
// prometheus under a periodic reader becomes an additional key.
struct PullMetricExporter {
  std::optional<sdkconfig::Prometheus> Prometheus;
  sdkconfig::Additional Additional;
  template <class V>
  void Visit(V& v) {
    v("prometheus", Prometheus, confmap::kOmitEmpty);
    v.Remain("additional", Additional);
  }
};

// A source of metrics other than the SDK's own instruments; none is supported.
struct MetricProducer {
  sdkconfig::Additional Additional;
  template <class V>
  void Visit(V& v) {
    // No key is known, so a producer's name and settings are all kept here.
    v.Remain("additional", Additional);
  }
};

struct PeriodicMetricReader {
  PushMetricExporter Exporter;
  // Interval and timeout are in milliseconds: 60000 is one minute.
  std::optional<int64_t> Interval;
  std::optional<int64_t> Timeout;
  std::vector<MetricProducer> Producers;
  template <class V>
  void Visit(V& v) {
    v("exporter", Exporter);
    v("interval", Interval, confmap::kOmitEmpty);
    v("timeout", Timeout, confmap::kOmitEmpty);
    v("producers", Producers, confmap::kOmitEmpty);
  }
};

// Has no interval or timeout. As there is no Remain either, such a key is refused by decoding.
struct PullMetricReader {
  PullMetricExporter Exporter;
  std::vector<MetricProducer> Producers;
  template <class V>
  void Visit(V& v) {
    v("exporter", Exporter);
    v("producers", Producers, confmap::kOmitEmpty);
  }
};

// Periodic or pull. Any other key is refused by decoding, because this record keeps no additional
// ones.
struct MetricReader {
  std::optional<PeriodicMetricReader> Periodic;
  std::optional<PullMetricReader> Pull;
  template <class V>
  void Visit(V& v) {
    v("periodic", Periodic, confmap::kOmitEmpty);
    v("pull", Pull, confmap::kOmitEmpty);
  }
};

struct ExplicitBucketHistogramAggregation {
  // A vector can't tell a missing list from an empty one, so an explicit empty list of boundaries
  // is not preserved as a separate choice.
  std::vector<double> Boundaries;
  std::optional<bool> RecordMinMax;
  template <class V>
  void Visit(V& v) {
    v("boundaries", Boundaries, confmap::kOmitEmpty);
    v("record_min_max", RecordMinMax, confmap::kOmitEmpty);
  }
};

struct Base2ExponentialBucketHistogramAggregation {
  // Zero is a meaningful scale, so it must stay distinct from a key that wasn't given.
  std::optional<int64_t> MaxScale;
  std::optional<int64_t> MaxSize;
  std::optional<bool> RecordMinMax;
  template <class V>
  void Visit(V& v) {
    v("max_scale", MaxScale, confmap::kOmitEmpty);
    v("max_size", MaxSize, confmap::kOmitEmpty);
    v("record_min_max", RecordMinMax, confmap::kOmitEmpty);
  }
};

// One optional for each kind of aggregation. Kinds without settings use Empty, so that writing
// drop with an empty map is enough to choose it. An unknown kind fails decoding.
struct Aggregation {
  std::optional<Base2ExponentialBucketHistogramAggregation> Base2ExponentialBucketHistogram;
  std::optional<Empty> Default;
  std::optional<Empty> Drop;
  std::optional<ExplicitBucketHistogramAggregation> ExplicitBucketHistogram;
  std::optional<Empty> LastValue;
  std::optional<Empty> Sum;
  template <class V>
  void Visit(V& v) {
    v("base2_exponential_bucket_histogram", Base2ExponentialBucketHistogram, confmap::kOmitEmpty);
    v("default", Default, confmap::kOmitEmpty);
    v("drop", Drop, confmap::kOmitEmpty);
    v("explicit_bucket_histogram", ExplicitBucketHistogram, confmap::kOmitEmpty);
    v("last_value", LastValue, confmap::kOmitEmpty);
    v("sum", Sum, confmap::kOmitEmpty);
  }
};

// Conditions on the instrument and its meter. An unset member means that no condition was given,
// which differs from asking for an empty string.
struct ViewSelector {
  std::optional<std::string> InstrumentName;
  // Free text at this point: decoding accepts a type name that doesn't exist.
  std::optional<std::string> InstrumentType;
  std::optional<std::string> MeterName;
  std::optional<std::string> MeterSchemaURL;
  std::optional<std::string> MeterVersion;
  std::optional<std::string> Unit;
  template <class V>
  void Visit(V& v) {
    v("instrument_name", InstrumentName, confmap::kOmitEmpty);
    v("instrument_type", InstrumentType, confmap::kOmitEmpty);
    v("meter_name", MeterName, confmap::kOmitEmpty);
    v("meter_schema_url", MeterSchemaURL, confmap::kOmitEmpty);
    v("meter_version", MeterVersion, confmap::kOmitEmpty);
    v("unit", Unit, confmap::kOmitEmpty);
  }
};

struct ViewStream {
  std::optional<sdkconfig::Aggregation> Aggregation;
  // Uses the same include and exclude lists as the resource settings, here for attribute keys.
  std::optional<IncludeExclude> AttributeKeys;
  std::optional<std::string> Description;
  std::optional<std::string> Name;
  template <class V>
  void Visit(V& v) {
    v("aggregation", Aggregation, confmap::kOmitEmpty);
    v("attribute_keys", AttributeKeys, confmap::kOmitEmpty);
    v("description", Description, confmap::kOmitEmpty);
    v("name", Name, confmap::kOmitEmpty);
  }
};

// Joins what a view applies to with what it produces. Either half may be missing after decoding,
// so check before using it.
struct View {
  std::optional<ViewSelector> Selector;
  std::optional<ViewStream> Stream;
  template <class V>
  void Visit(V& v) {
    v("selector", Selector, confmap::kOmitEmpty);
    v("stream", Stream, confmap::kOmitEmpty);
  }
};

// Optional numbers, because a limit of 0 is a request in its own right and must not be taken for
// an unset limit.
struct SpanLimits {
  std::optional<int64_t> AttributeCountLimit;
  std::optional<int64_t> AttributeValueLengthLimit;
  std::optional<int64_t> EventAttributeCountLimit;
  std::optional<int64_t> EventCountLimit;
  std::optional<int64_t> LinkAttributeCountLimit;
  std::optional<int64_t> LinkCountLimit;
  template <class V>
  void Visit(V& v) {
    v("attribute_count_limit", AttributeCountLimit, confmap::kOmitEmpty);
    v("attribute_value_length_limit", AttributeValueLengthLimit, confmap::kOmitEmpty);
    v("event_attribute_count_limit", EventAttributeCountLimit, confmap::kOmitEmpty);
    v("event_count_limit", EventCountLimit, confmap::kOmitEmpty);
    v("link_attribute_count_limit", LinkAttributeCountLimit, confmap::kOmitEmpty);
    v("link_count_limit", LinkCountLimit, confmap::kOmitEmpty);
  }
};

// Declared ahead because samplers nest: a Sampler holds a ParentBasedSampler, which holds
// SamplerRefs to further Samplers. Holding them by value would give the type an infinite size.
struct Sampler;

// A nested sampler (the parent-based sampler's members), absent until given.
class SamplerRef {
 public:
  // The special members are only declared here, since copying or destroying the held Sampler needs
  // the complete type, which comes further down.
  SamplerRef();
  SamplerRef(const SamplerRef& o);
  SamplerRef& operator=(const SamplerRef& o);
  SamplerRef(SamplerRef&&) noexcept;
  SamplerRef& operator=(SamplerRef&&) noexcept;
  ~SamplerRef();
  explicit SamplerRef(Sampler s);

  // Null when no sampler was given. The pointer belongs to this object and is no longer valid
  // after an assignment or a successful Unmarshal of a given value.
  const Sampler* get() const { return p_.get(); }
  // Tells an absent sampler from a given one, even if the given one has no kind set.
  bool IsZero() const { return p_ == nullptr; }
  Error Unmarshal(confmap::Conf& conf);
  Error Marshal(confmap::Conf& conf) const;

 private:
  // Owned by one holder alone, so changing a copied configuration doesn't affect the original.
  std::unique_ptr<Sampler> p_;
};

struct TraceIDRatioBasedSampler {
  // A ratio of 0 is different from none given. The range is not checked here.
  std::optional<double> Ratio;
  template <class V>
  void Visit(V& v) {
    v("ratio", Ratio, confmap::kOmitEmpty);
  }
};

// Names a sampler for each situation of the parent span, and one for spans without a parent. Each
// may be of any kind, even parent-based again.
struct ParentBasedSampler {
  SamplerRef LocalParentNotSampled;
  SamplerRef LocalParentSampled;
  SamplerRef RemoteParentNotSampled;
  SamplerRef RemoteParentSampled;
  SamplerRef Root;
  template <class V>
  void Visit(V& v) {
    v("local_parent_not_sampled", LocalParentNotSampled, confmap::kOmitEmpty);
    v("local_parent_sampled", LocalParentSampled, confmap::kOmitEmpty);
    v("remote_parent_not_sampled", RemoteParentNotSampled, confmap::kOmitEmpty);
    v("remote_parent_sampled", RemoteParentSampled, confmap::kOmitEmpty);
    v("root", Root, confmap::kOmitEmpty);
  }
};

struct JaegerRemoteSampler {
  std::optional<std::string> Endpoint;
  // Can be any sampler, nested in the same way as the parent-based members.
  SamplerRef InitialSampler;
  std::optional<int64_t> Interval;
  template <class V>
  void Visit(V& v) {
    v("endpoint", Endpoint, confmap::kOmitEmpty);
    v("initial_sampler", InitialSampler, confmap::kOmitEmpty);
    v("interval", Interval, confmap::kOmitEmpty);
  }
};

// One optional for each kind of sampler, so several can be set as far as this record is concerned.
// It must be defined after the records it holds by value, and those reach back to it through
// SamplerRef.
struct Sampler {
  // Presence is the whole setting, as there is nothing to configure.
  std::optional<Empty> AlwaysOff;
  std::optional<Empty> AlwaysOn;
  std::optional<JaegerRemoteSampler> JaegerRemote;
  std::optional<ParentBasedSampler> ParentBased;
  std::optional<TraceIDRatioBasedSampler> TraceIDRatioBased;
  sdkconfig::Additional Additional;
  template <class V>
  void Visit(V& v) {
    v("always_off", AlwaysOff, confmap::kOmitEmpty);
    v("always_on", AlwaysOn, confmap::kOmitEmpty);
    v("jaeger_remote", JaegerRemote, confmap::kOmitEmpty);
    v("parent_based", ParentBased, confmap::kOmitEmpty);
    v("trace_id_ratio_based", TraceIDRatioBased, confmap::kOmitEmpty);
    v.Remain("additional", Additional);
  }
};

struct AttributeNameValue {
  std::string Name;
  // Keeps the decoded value in whatever shape it was written. Type is separate text, and the
  // record doesn't compare the two.
  confmap::Value Value;
  std::optional<std::string> Type;
  template <class V>
  void Visit(V& v) {
    v("name", Name);
    v("value", Value);
    v("type", Type, confmap::kOmitEmpty);
  }
};

// Each key that is present names one detector, and one list entry may name several.
struct ExperimentalResourceDetector {
  std::optional<Empty> Container;
  std::optional<Empty> Host;
  std::optional<Empty> Process;
  std::optional<Empty> Service;
  template <class V>
  void Visit(V& v) {
    v("container", Container, confmap::kOmitEmpty);
    v("host", Host, confmap::kOmitEmpty);
    v("process", Process, confmap::kOmitEmpty);
    v("service", Service, confmap::kOmitEmpty);
  }
};

struct ExperimentalResourceDetection {
  // Accepted; filters nothing.
  std::optional<IncludeExclude> Attributes;
  // A list, so detectors can be given one to an entry or together in a single one.
  std::vector<ExperimentalResourceDetector> Detectors;
  template <class V>
  void Visit(V& v) {
    v("attributes", Attributes, confmap::kOmitEmpty);
    v("detectors", Detectors, confmap::kOmitEmpty);
  }
};

// This and the provider and resource structs below have no Visit, so their keys are not listed
// here and a generic visitor can't fill them.
struct LoggerProvider {
  std::vector<LogRecordProcessor> Processors;
};

struct MeterProvider {
  // Readers and views are independent lists: a view doesn't name the reader it applies to.
  std::vector<MetricReader> Readers;
  std::vector<View> Views;
};

struct TracerProvider {
  std::vector<SpanProcessor> Processors;
  // Unset limits are distinct from a SpanLimits whose members are all unset.
  std::optional<SpanLimits> Limits;
  std::optional<sdkconfig::Sampler> Sampler;
};

struct Resource {
  std::vector<AttributeNameValue> Attributes;
  // Optional, so a resource without a schema URL differs from one with an empty URL.
  std::optional<std::string> SchemaURL;
  std::optional<ExperimentalResourceDetection> Detection;
};

// What one SDK instance is built from; an absent provider is one that records nothing.
struct SDKConfiguration {
  // The members share their names with the types, so code inside this struct must write
  // sdkconfig:: to reach a type.
  std::optional<sdkconfig::LoggerProvider> LoggerProvider;
  std::optional<sdkconfig::MeterProvider> MeterProvider;
  std::optional<sdkconfig::TracerProvider> TracerProvider;
  std::optional<sdkconfig::Resource> Resource;
};

}  // namespace kes::sdkconfig
