/*
 * Turns spans into call counts, duration histograms and event counts, and hands them to the next
 * consumer on a timer. AggregateMetrics finds the entry of a span's resource in the cache, writes
 * a text key into the shared key_buf_ and uses it to pick the series to add to. BuildAttributes
 * makes the attributes of that series, and both walk the dimensions through MatchDimensions, so
 * key and attributes follow the same rules. ExportMetrics turns the cache into output with
 * BuildMetrics and then trims it with ResetState, in that order and under one hold of lock_. New
 * must finish the object before Start, and Shutdown joins the flush thread before its last export.
 */
#include "collection/connector/spanmetricsconnector/span_metrics_connector.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "collection/connector/spanmetricsconnector/internal/metadata/metadata.h"
#include "collection/internal/coreinternal/traceutil/traceutil.h"
#include "core/base/text.h"
#include "core/log/field.h"

namespace kes::spanmetricsconnector {

namespace {

constexpr std::string_view kServiceName = "service.name";
constexpr std::string_view kSpanName = "span.name";
constexpr std::string_view kSpanKind = "span.kind";
constexpr std::string_view kStatusCode = "status.code";
constexpr std::string_view kKesStatusCode = "rizi.status_code";
constexpr std::string_view kCollectorInstanceID = "collector.instance.id";
constexpr std::string_view kScopeNameKey = "span.instrumentation.scope.name";
constexpr std::string_view kScopeVersionKey = "span.instrumentation.scope.version";
constexpr std::string_view kSamplingMethod = "sampling.method";
// Stands between the parts of a series key. Without it the parts "ab" and "c" would give the same
// key as "a" and "bc".
constexpr char kSeparator = '\0';

// The default bucket bounds in milliseconds.
constexpr double kDefaultBoundsMs[] = {2, 4, 6, 8, 10, 50, 100, 200, 400, 800, 1000, 1400, 2000, 5000, 10000, 15000};

std::string_view SamplingMethod(const metrics::AdjustedCount& ac) { return ac.extrapolated ? "extrapolated" : "counted"; }

// The keys of m sorted by their bytes.
std::vector<std::string_view> SortedKeys(pcommon::Map m) {
  std::vector<std::string_view> keys;
  keys.reserve(static_cast<size_t>(m.Len()));
  // The keys are views, not copies, so the vector is usable only as long as the map keeps its keys
  // unchanged.
  m.Range([&](std::string_view k, pcommon::Value) {
    keys.push_back(k);
    return true;
  });
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool Excluded(const std::vector<std::string>& excluded, std::string_view name) {
  return std::find(excluded.begin(), excluded.end(), name) != excluded.end();
}

}  // namespace

Result<DimensionList> NewDimensions(const std::vector<Dimension>& entries) {
  DimensionList out;
  for (const Dimension& d : entries) {
    // A non-empty Glob decides the kind of the entry: its Name and Default are then not read.
    if (!d.Glob.empty()) {
      // With '.' as separator a "*" stops at a dot: "http.*" takes "http.route" but not
      // "http.request.size".
      auto g = ktl::ktlfuncs::Glob::CompileSeparated(d.Glob, '.');
      if (!g.ok()) return Wrap(g.error(), "invalid dimension glob " + text::Quote(d.Glob));
      out.glob_dimensions.push_back(std::move(*g));
      continue;
    }
    collection::pdatautil::Dimension nd{.Name = d.Name, .Value = std::nullopt};
    // No default leaves Value unset. A default of an empty string is still a default and is set as
    // a value.
    if (d.Default.has_value()) nd.Value = pcommon::NewValueStr(*d.Default);
    out.name_dimensions.push_back(std::move(nd));
  }
  return out;
}

// The key is itself a hash, so its first eight bytes are used as they are. The memcpy avoids
// reading a byte array through a pointer that may not be aligned for uint64_t.
size_t ConnectorImp::ResourceKeyHash::operator()(const ResourceKey& k) const noexcept {
  uint64_t v;
  std::memcpy(&v, k.data(), sizeof v);
  return static_cast<size_t>(v);
}

// Leaves the object half built: New adds the cache, the dimension lists and the ticker, because
// those steps can fail or depend on the configuration. The prefix is dropped only when the legacy
// gate is on and the namespace is the default one, which gives "calls"; a custom namespace keeps
// its prefix whatever the gate says.
ConnectorImp::ConnectorImp(log::Logger logger, const Config& config, std::shared_ptr<const Clock> clock,
                           std::string instance_id, std::shared_ptr<consumer::Metrics> next)
    : logger_(std::move(logger)),
      config_(config),
      metrics_consumer_(std::move(next)),
      clock_(std::move(clock)),
      instance_id_(std::move(instance_id)),
      use_kes_prefix_(metadata::UseKesPrefixFeatureGate().IsEnabled()),
      include_instance_id_(metadata::IncludeCollectorInstanceIDFeatureGate().IsEnabled()),
      exclude_resource_attributes_(metadata::ExcludeResourceMetricsFeatureGate().IsEnabled() &&
                                   !config.AddResourceAttributes),
      metric_prefix_(metadata::LegacyMetricNamesFeatureGate().IsEnabled() && config.Namespace == kDefaultNamespace
                         ? std::string()
                         : config.Namespace) {}

ConnectorImp::~ConnectorImp() = default;

Result<std::shared_ptr<ConnectorImp>> ConnectorImp::New(log::Logger logger, const Config& config,
                                                        std::shared_ptr<const Clock> clock, std::string instance_id,
                                                        std::shared_ptr<consumer::Metrics> next) {
  logger.Info("Building spanmetrics connector");
  if (config.DimensionsCacheSize != 0) {
    logger.Warn("DimensionsCacheSize is deprecated, please use AggregationCardinalityLimit instead.");
  }
  auto resources = ResourceCache::NewCache(config.ResourceMetricsCacheSize);
  if (!resources.ok()) return resources.error();
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<ConnectorImp> c(
      new ConnectorImp(std::move(logger), config, std::move(clock), std::move(instance_id), std::move(next)));
  c->resource_metrics_ = std::move(*resources);
  c->resource_metrics_key_attributes_.insert(config.ResourceMetricsKeyAttributes.begin(),
                                             config.ResourceMetricsKeyAttributes.end());
  // Only delta output needs the time of the previous flush. In cumulative mode
  // last_delta_timestamps_ stays null, so code that uses it must check the temporality first.
  if (config.GetAggregationTemporality() == pmetric::AggregationTemporalityDelta) {
    const int64_t size = config.GetDeltaTimestampCacheSize();
    if (size <= 0) return NewError("must provide a positive size");
    // The callback holds a copy of the logger. Capturing c instead would make the connector own
    // itself through its cache and keep it from being destroyed.
    log::Logger l = c->logger_;
    c->last_delta_timestamps_ = std::make_unique<lru::Cache<std::string, pcommon::Timestamp>>(
        static_cast<size_t>(size), [l](const std::string& key, const pcommon::Timestamp&) {
          l.Info("Evicting cached delta timestamp", log::String("key", key));
        });
  }
  // The four lists are built alike, and the first glob that does not compile ends the creation.
  for (auto [list, entries] :
       {std::pair{&c->dimensions_, &config.Dimensions}, std::pair{&c->calls_dimensions_, &config.CallsDimensions},
        std::pair{&c->e_dimensions_, &config.Events.Dimensions},
        std::pair{&c->duration_dimensions_, &config.Histogram.Dimensions}}) {
    auto d = NewDimensions(*entries);
    if (!d.ok()) return d.error();
    *list = std::move(*d);
  }
  c->key_buf_.reserve(1024);
  // Must be set before Start, because FlushLoop uses ticker_ as soon as its thread runs.
  c->ticker_ = c->clock_->NewTicker(config.MetricsFlushInterval);
  return c;
}

Error ConnectorImp::Start(const Context& ctx, const std::shared_ptr<component::Host>&) {
  logger_.Info("Starting spanmetrics connector");
  std::lock_guard lock(lock_);
  // A second Start, or a Start after Shutdown, succeeds without doing anything, so there is at
  // most one flush thread.
  if (started_ || shut_down_) return Error();
  started_ = true;
  // Assigned while the lock is held, so a Shutdown that reads started_ as true also finds the
  // thread in flusher_. The thread uses this without owning it.
  flusher_ = std::jthread([this, ctx](std::stop_token stop) { FlushLoop(std::move(stop), ctx); });
  return Error();
}

// Exports once for each Wait that returns true; the first false ends the thread, which is what the
// join in Shutdown waits for.
void ConnectorImp::FlushLoop(std::stop_token stop, Context ctx) {
  while (ticker_->Wait(stop)) ExportMetrics(ctx);
}

// Flips the flags under the lock but joins outside it: the flush thread takes lock_ in
// ExportMetrics, so joining with the lock held could deadlock. Of several calls only the first
// gets past the shut_down_ check.
Error ConnectorImp::Shutdown(const Context& ctx) {
  bool was_started;
  {
    std::lock_guard lock(lock_);
    if (shut_down_) return Error();
    shut_down_ = true;
    was_started = started_;
    started_ = false;
  }
  logger_.Info("Shutting down spanmetrics connector");
  // Without Start there is no thread to join, and nothing is exported either.
  if (!was_started) return Error();
  logger_.Info("Stopping ticker");
  flusher_.request_stop();
  // Once the thread has ended no tick can export at the same time as the final call below.
  flusher_.join();
  // What arrived since the last tick is handed on rather than lost.
  ExportMetrics(ctx);
  return Error();
}

// Holds the lock for the whole batch, so a flush contains all of a batch or none of it. The lock
// also covers key_buf_, which the calls share.
Error ConnectorImp::ConsumeTraces(const Context&, const ptrace::Traces& td) {
  std::lock_guard lock(lock_);
  AggregateMetrics(td);
  return Error();
}

void ConnectorImp::ExportMetrics(const Context& ctx) {
  pmetric::Metrics md = pmetric::NewMetrics();
  {
    // Building and resetting share one lock scope. If spans could arrive between the two, the
    // purge in delta mode would drop them before they were reported.
    std::lock_guard lock(lock_);
    md = BuildMetrics();
    ResetState();
  }
  // A refusal is only logged, and the state has already been reset by then. Cumulative totals stay
  // in the cache and go out again with the next flush; a delta batch is not kept.
  if (Error err = metrics_consumer_->ConsumeMetrics(ctx, md)) logger_.Error("Failed ConsumeMetrics", log::Err(err));
}

// The cases are tried in order: disabled gives null, then exponential, then explicit buckets, and
// last the default bounds. Callers must therefore test the result for null.
std::unique_ptr<metrics::HistogramMetrics> ConnectorImp::InitHistogramMetrics() const {
  const HistogramConfig& h = config_.Histogram;
  const int max_exemplars = static_cast<int>(config_.Exemplars.MaxPerDataPoint);
  const int limit = static_cast<int>(config_.AggregationCardinalityLimit);
  if (h.Disable) return nullptr;
  if (const ExponentialHistogramConfig* e = h.Exponential.Get()) {
    // A MaxSize of 0 means not set and becomes 160.
    return metrics::NewExponentialHistogramMetrics(e->MaxSize == 0 ? 160 : e->MaxSize, max_exemplars, limit);
  }
  std::vector<double> bounds;
  if (const ExplicitHistogramConfig* e = h.Explicit.Get()) {
    bounds.reserve(e->Buckets.size());
    // AggregateMetrics divides span durations by the same divisor, which keeps bounds and observed
    // values in one unit.
    for (auto b : e->Buckets) bounds.push_back(static_cast<double>(b.count()) / h.Unit.Divisor());
  } else {
    // The defaults are in milliseconds, so for seconds 2 becomes 0.002 and 15000 becomes 15.
    const double scale = h.Unit == metrics::Unit::kSeconds ? 1000 : 1;
    for (double b : kDefaultBoundsMs) bounds.push_back(b / scale);
  }
  return metrics::NewExplicitHistogramMetrics(std::move(bounds), max_exemplars, limit);
}

// Looks the entry up by a hash of the resource attributes, or of the configured key attributes
// alone. Resources that differ only outside the key share one entry, which goes on reporting the
// attributes of the first one seen.
std::shared_ptr<ConnectorImp::ResourceMetrics> ConnectorImp::GetOrCreateResourceMetrics(pcommon::Map attrs) {
  ResourceKey key;
  if (resource_metrics_key_attributes_.empty()) {
    key = pdatautil::MapHash(attrs);
  } else {
    pcommon::OwnedMap kept = pcommon::NewMap();
    attrs.Range([&](std::string_view k, pcommon::Value v) {
      // A key attribute the resource lacks adds nothing to the hash.
      if (resource_metrics_key_attributes_.contains(std::string(k))) v.CopyTo(kept.PutEmpty(k));
      return true;
    });
    key = pdatautil::MapHash(kept);
  }
  std::shared_ptr<ResourceMetrics> rm;
  if (auto found = resource_metrics_->Get(key)) {
    rm = std::move(*found);
  } else {
    const int max_exemplars = static_cast<int>(config_.Exemplars.MaxPerDataPoint);
    const int limit = static_cast<int>(config_.AggregationCardinalityLimit);
    rm = std::make_shared<ResourceMetrics>(ResourceMetrics{
        .histograms = InitHistogramMetrics(),
        .sums = metrics::SumMetrics(max_exemplars, limit),
        .events = metrics::SumMetrics(max_exemplars, limit),
        .attributes = pcommon::NewMap(),
        .last_seen = {},
    });
    // The entry outlives the batch, so it needs its own copy of the attributes.
    attrs.CopyTo(rm->attributes);
    resource_metrics_->Add(key, rm);
  }
  // Refreshed whenever a batch names the resource. Without an expiration it keeps its initial
  // value, which ResetState then does not compare.
  if (config_.MetricsExpiration.count() > 0) rm->last_seen = pcommon::NewTimestampFromTime(clock_->Now());
  return rm;
}

// Passes the sink the matching pairs: names in configuration order first, then glob matches by
// sorted key. The order must not depend on how a span lists its attributes, or equal spans would
// get different keys. A key matched by name and by glob reaches the sink twice.
template <class Sink>
void ConnectorImp::MatchDimensions(const DimensionList& list, pcommon::Map span_attrs, pcommon::Map other,
                                   Sink&& sink) const {
  for (const auto& d : list.name_dimensions) {
    auto [v, ok] = collection::pdatautil::GetDimensionValue(d, span_attrs, other);
    if (ok) sink(std::string_view(d.Name), v);
  }
  // Saves sorting both maps when the list has no globs.
  if (list.glob_dimensions.empty()) return;
  auto first_match = [&](std::string_view key) {
    // One matching pattern is enough, so a key that fits several globs is passed on once.
    return std::any_of(list.glob_dimensions.begin(), list.glob_dimensions.end(),
                       [&](const ktl::ktlfuncs::GlobPtr& g) { return g->Match(key); });
  };
  for (std::string_view k : SortedKeys(span_attrs)) {
    if (first_match(k)) sink(k, span_attrs.Get(k).first);
  }
  for (std::string_view k : SortedKeys(other)) {
    // The span's value wins, and the first loop has already dealt with this key.
    if (span_attrs.Get(k).second) continue;
    if (first_match(k)) sink(k, other.Get(k).first);
  }
}

// Joins the parts with kSeparator, for example "svc", "GET /a", "SPAN_KIND_SERVER" and
// "STATUS_CODE_UNSET", followed by dimensions such as "http.method:GET". The result is valid until
// the next BuildKey call, so it has to be used before another key is built.
void ConnectorImp::BuildKey(std::string_view service_name, ptrace::Span span, const DimensionList& own,
                            pcommon::Map other, const metrics::AdjustedCount& ac) {
  key_buf_.clear();
  const auto& excluded = config_.ExcludeDimensions;
  bool first = true;
  auto part = [&](std::string_view text) {
    if (!first) key_buf_ += kSeparator;
    first = false;
    key_buf_ += text;
  };
  // An empty service name still counts as the first part, so the span name after it gets a
  // separator. Only when the service is excluded does the next part start the key.
  if (!Excluded(excluded, kServiceName)) {
    key_buf_ += service_name;
    first = false;
  }
  if (!Excluded(excluded, kSpanName)) part(span.Name());
  if (!Excluded(excluded, kSpanKind)) part(traceutil::SpanKindStr(span.Kind()));
  // The name to exclude depends on the gate: with the prefix in use, excluding "status.code" has
  // no effect.
  if (!Excluded(excluded, use_kes_prefix_ ? kKesStatusCode : kStatusCode)) {
    part(traceutil::StatusCodeStr(span.Status().Code()));
  }
  auto sink = [&](std::string_view key, pcommon::Value v) {
    part(key);
    key_buf_ += ':';
    // A string is its own text form: appended without a temporary.
    if (v.Type() == pcommon::ValueType::Str) {
      key_buf_ += v.Str();
    } else {
      key_buf_ += v.AsString();
    }
  };
  pcommon::Map span_attrs = span.Attributes();
  MatchDimensions(dimensions_, span_attrs, other, sink);
  MatchDimensions(own, span_attrs, other, sink);
  // Keeps counted and extrapolated spans in separate series, in line with the attribute
  // BuildAttributes adds.
  if (config_.EnableMetricsSamplingMethod) part(SamplingMethod(ac));
}

// Uses the same exclusions and the same two dimension lists as BuildKey. A change to one of them
// usually needs the same change in the other, or spans with different attributes fall into one
// series.
pcommon::OwnedMap ConnectorImp::BuildAttributes(std::string_view service_name, ptrace::Span span,
                                                pcommon::InstrumentationScope scope, const DimensionList& own,
                                                pcommon::Map other, const metrics::AdjustedCount& ac) const {
  pcommon::OwnedMap attrs = pcommon::NewMap();
  const auto& excluded = config_.ExcludeDimensions;
  if (!Excluded(excluded, kServiceName)) attrs.PutStr(kServiceName, service_name);
  if (!Excluded(excluded, kSpanName)) attrs.PutStr(kSpanName, span.Name());
  if (!Excluded(excluded, kSpanKind)) attrs.PutStr(kSpanKind, traceutil::SpanKindStr(span.Kind()));
  const ptrace::StatusCode code = span.Status().Code();
  // In this form an unset status gives no attribute at all, while the other form writes it out as
  // text.
  if (use_kes_prefix_) {
    if (!Excluded(excluded, kKesStatusCode)) {
      if (code == ptrace::StatusCodeError) attrs.PutStr(kKesStatusCode, "ERROR");
      if (code == ptrace::StatusCodeOk) attrs.PutStr(kKesStatusCode, "OK");
    }
  } else if (!Excluded(excluded, kStatusCode)) {
    attrs.PutStr(kStatusCode, traceutil::StatusCodeStr(code));
  }
  if (include_instance_id_ && !Excluded(excluded, kCollectorInstanceID)) {
    attrs.PutStr(kCollectorInstanceID, instance_id_);
  }
  const std::string_view scope_name = scope.Name();
  // The scope name must equal a configured entry exactly; an empty version is left out.
  if (!scope_name.empty() && std::find(config_.IncludeInstrumentationScope.begin(),
                                       config_.IncludeInstrumentationScope.end(),
                                       scope_name) != config_.IncludeInstrumentationScope.end()) {
    attrs.PutStr(kScopeNameKey, scope_name);
    if (!scope.Version().empty()) attrs.PutStr(kScopeVersionKey, scope.Version());
  }
  if (config_.EnableMetricsSamplingMethod) attrs.PutStr(kSamplingMethod, SamplingMethod(ac));
  // A key that is already present gets its value replaced in place. With "http.method" listed by
  // name and also matched by "http.*", the attribute appears once.
  auto sink = [&](std::string_view key, pcommon::Value v) { v.CopyTo(attrs.PutEmpty(key)); };
  pcommon::Map span_attrs = span.Attributes();
  MatchDimensions(dimensions_, span_attrs, other, sink);
  MatchDimensions(own, span_attrs, other, sink);
  return attrs;
}

void ConnectorImp::AggregateMetrics(const ptrace::Traces& td) {
  // Read once, so all series created from this batch share one start time.
  const pcommon::Timestamp start = pcommon::NewTimestampFromTime(clock_->Now());
  const pcommon::Timestamp last_seen = pcommon::NewTimestampFromTime(clock_->Now());
  metrics::AdjustedCountMemo memo;
  const bool exemplars = config_.Exemplars.Enabled;
  const double divisor = config_.Histogram.Unit.Divisor();
  ptrace::ResourceSpansSlice rss = td.ResourceSpans();
  for (int64_t i = 0; i < rss.Len(); ++i) {
    ptrace::ResourceSpans rs = rss.At(i);
    pcommon::Map res_attrs = rs.Resource().Attributes();
    auto [service, has_service] = res_attrs.Get(kServiceName);
    // A resource without service.name is skipped with all its spans, before a cache entry is made
    // for it.
    if (!has_service) continue;
    // A service.name that is not a string counts as an empty name; the resource is still
    // aggregated.
    const std::string service_name(service.Type() == pcommon::ValueType::Str ? service.Str() : std::string_view());
    std::shared_ptr<ResourceMetrics> rm = GetOrCreateResourceMetrics(res_attrs);
    ptrace::ScopeSpansSlice sss = rs.ScopeSpans();
    for (int64_t j = 0; j < sss.Len(); ++j) {
      ptrace::ScopeSpans ss = sss.At(j);
      pcommon::InstrumentationScope scope = ss.Scope();
      ptrace::SpanSlice spans = ss.Spans();
      for (int64_t k = 0; k < spans.Len(); ++k) {
        ptrace::Span span = spans.At(k);
        const uint64_t st = span.StartTimestamp().AsUint64();
        const uint64_t et = span.EndTimestamp().AsUint64();
        // The comparison keeps the unsigned subtraction from wrapping when the end lies before the
        // start; such a span has duration 0. A span of 10 ms is 10,000,000 ns and gives 10 in
        // milliseconds.
        const double duration = et > st ? static_cast<double>(et - st) / divisor : 0;
        const metrics::AdjustedCount ac = metrics::GetStochasticAdjustedCountWithCache(span, &memo);
        const bool exemplar = exemplars && !span.TraceID().IsEmpty();

        BuildKey(service_name, span, calls_dimensions_, res_attrs, ac);
        auto calls = rm->sums.GetOrCreate(
            key_buf_, [&] { return BuildAttributes(service_name, span, scope, calls_dimensions_, res_attrs, ac); },
            start, last_seen);
        // Over the cardinality limit the returned series stands for many keys: it gets no
        // exemplar, but the count below is still added to it.
        if (!calls.limit_reached && exemplar) calls.series->AddExemplar(span.TraceID(), span.SpanID(), duration);
        calls.series->Add(ac.count);

        if (rm->histograms) {
          // key_buf_ still holds the calls key, and this histogram has dimensions of its own, so
          // the key is built again.
          BuildKey(service_name, span, duration_dimensions_, res_attrs, ac);
          auto h = rm->histograms->GetOrCreate(
              key_buf_,
              [&] { return BuildAttributes(service_name, span, scope, duration_dimensions_, res_attrs, ac); }, start,
              last_seen);
          if (!h.limit_reached && exemplar) h.series->AddExemplar(span.TraceID(), span.SpanID(), duration);
          // A sampled span stands for ac.count spans, so its duration is observed that many times.
          h.series->ObserveN(duration, ac.count);
        }

        if (config_.Events.Enabled) {
          ptrace::SpanEventSlice events = span.Events();
          for (int64_t e = 0; e < events.Len(); ++e) {
            // Event attributes are laid over a copy of the resource's. As MatchDimensions prefers
            // the span, a value is taken from the span first, then the event, then the resource.
            pcommon::OwnedMap event_attrs = pcommon::NewMap();
            res_attrs.CopyTo(event_attrs);
            events.At(e).Attributes().Range([&](std::string_view key, pcommon::Value v) {
              v.CopyTo(event_attrs.PutEmpty(key));
              return true;
            });
            BuildKey(service_name, span, e_dimensions_, event_attrs, ac);
            auto ev = rm->events.GetOrCreate(
                key_buf_, [&] { return BuildAttributes(service_name, span, scope, e_dimensions_, event_attrs, ac); },
                start, last_seen);
            if (!ev.limit_reached && exemplar) ev.series->AddExemplar(span.TraceID(), span.SpanID(), duration);
            ev.series->Add(ac.count);
          }
        }
      }
    }
  }
}

// Writes one output resource for each entry the cache walk yields, with calls, then duration, then
// events. The calls metric is added even when the entry has no series left.
pmetric::Metrics ConnectorImp::BuildMetrics() {
  pmetric::Metrics md = pmetric::NewMetrics();
  const pcommon::Timestamp now = pcommon::NewTimestampFromTime(clock_->Now());
  const pmetric::AggregationTemporality temporality = config_.GetAggregationTemporality();
  const bool delta = temporality == pmetric::AggregationTemporalityDelta;
  auto name = [&](std::string_view base) {
    return metric_prefix_.empty() ? std::string(base) : metric_prefix_ + "." + std::string(base);
  };
  resource_metrics_->ForEach([&](const ResourceKey&, const std::shared_ptr<ResourceMetrics>& rm) {
    pmetric::ResourceMetrics out = md.ResourceMetrics().AppendEmpty();
    if (!exclude_resource_attributes_) rm->attributes.CopyTo(out.Resource().Attributes());
    pmetric::ScopeMetrics sm = out.ScopeMetrics().AppendEmpty();
    sm.Scope().SetName(metadata::kScopeName);
    std::unordered_set<std::string> keys;
    // A cumulative point keeps the start time stored with its series.
    metrics::StartTimeFun start_time = [](std::string_view, pcommon::Timestamp start) { return start; };
    if (delta) {
      // A delta point starts where the previous one of the same key ended, or at the start of the
      // series if no earlier flush is remembered.
      start_time = [&](std::string_view key, pcommon::Timestamp start) {
        std::optional<pcommon::Timestamp> prev = last_delta_timestamps_->Get(key);
        keys.emplace(key);
        return prev ? *prev : start;
      };
    }
    pmetric::MetricSlice ms = sm.Metrics();
    pmetric::Metric calls = ms.AppendEmpty();
    calls.SetName(name("calls"));
    rm->sums.BuildMetrics(calls, now, start_time, temporality);
    if (rm->histograms) {
      pmetric::Metric duration = ms.AppendEmpty();
      duration.SetName(name("duration"));
      duration.SetUnit(config_.Histogram.Unit.String());
      rm->histograms->BuildMetrics(duration, now, start_time, temporality);
    }
    if (config_.Events.Enabled) {
      pmetric::Metric events = ms.AppendEmpty();
      events.SetName(name("events"));
      rm->events.BuildMetrics(events, now, start_time, temporality);
    }
    if (delta) {
      // Written only after all metrics of the resource are built. Calls and duration can share a
      // key, and an earlier write would make the second metric start at now instead of at the
      // previous flush.
      for (const std::string& key : keys) last_delta_timestamps_->Add(key, now);
    }
  });
  return md;
}

// Must follow BuildMetrics: exemplars, expired series and evicted resources are dropped here on
// the understanding that they have just been reported.
void ConnectorImp::ResetState() {
  if (config_.GetAggregationTemporality() == pmetric::AggregationTemporalityDelta) {
    // Delta periods start from nothing, so the whole cache goes, and a resource without new spans
    // is absent from the next output.
    resource_metrics_->Purge();
    return;
  }
  resource_metrics_->RemoveEvictedItems();
  const pcommon::Timestamp now = pcommon::NewTimestampFromTime(clock_->Now());
  // A negative setting is raised to 0, which means off; cast directly to unsigned it would become
  // a huge period.
  const auto metrics_expiration = static_cast<uint64_t>(std::max<int64_t>(0, config_.MetricsExpiration.count()));
  resource_metrics_->ForEach([&](const ResourceKey& key, const std::shared_ptr<ResourceMetrics>& rm) {
    if (config_.Exemplars.Enabled) {
      rm->sums.ClearExemplars();
      rm->events.ClearExemplars();
      if (rm->histograms) rm->histograms->ClearExemplars();
    }
    if (config_.SeriesExpiration.count() > 0) {
      rm->sums.ExpireSeries(config_.SeriesExpiration, now);
      rm->events.ExpireSeries(config_.SeriesExpiration, now);
      if (rm->histograms) rm->histograms->ExpireSeries(config_.SeriesExpiration, now);
    }
    // The first comparison guards the unsigned subtraction against a last_seen later than now.
    if (metrics_expiration > 0 && now.AsUint64() >= rm->last_seen.AsUint64() &&
        now.AsUint64() - rm->last_seen.AsUint64() >= metrics_expiration) {
      // Called from within the walk, so ForEach has to cope with the removal of the current key.
      // The next flush still reports the removed entry once.
      resource_metrics_->Remove(key);
    }
  });
}

}  // namespace kes::spanmetricsconnector
