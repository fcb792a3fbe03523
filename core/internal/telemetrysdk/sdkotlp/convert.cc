/*
 * Converts collected metrics, ended spans and log records into OTLP data. ToMetrics follows an
 * input that is already nested by resource and scope, while ToTraces and ToLogs take flat lists
 * and ask Groups for the scope group each item belongs to. The pdata objects passed around are
 * handles: setting a field or appending through one, even through a copy, changes the tree that is
 * returned. Telemetry attributes go through PutAttributes, and log bodies and log attributes
 * through SetValue.
 */
#include "core/internal/telemetrysdk/sdkotlp/convert.h"

#include <limits>
#include <map>

#include "core/pdata/pcommon/slice.h"
#include "core/pdata/pcommon/value.h"

namespace kes::sdkotlp {

namespace attribute = telemetry::attribute;

namespace {

// The schema URL is a field of the enclosing group and not of the resource, so callers set it
// themselves.
void PutResource(const pcommon::Resource& dst, const sdkresource::Resource& r) {
  PutAttributes(dst.Attributes(), r.Attributes().ToSlice());
}

void PutScope(const pcommon::InstrumentationScope& dst, const sdkresource::InstrumentationScope& s) {
  dst.SetName(s.name);
  dst.SetVersion(s.version);
  PutAttributes(dst.Attributes(), s.attributes.ToSlice());
}

pcommon::TraceID TraceIDOf(const std::array<uint8_t, 16>& b) {
  pcommon::TraceID id;
  id.bytes = b;
  return id;
}

pcommon::SpanID SpanIDOf(const std::array<uint8_t, 8>& b) {
  pcommon::SpanID id;
  id.bytes = b;
  return id;
}

// The groups of spans or log records by resource and by resource and scope, in the order they first
// appear; each group gets its resource or scope when it is made.
template <class ResourceGroup, class ScopeGroup>
class Groups {
 public:
  // The scope group of (res, scope). append_resource() appends a new resource group to the data,
  // append_scope(resource_group) a new scope group to a resource group.
  template <class AppendResource, class AppendScope>
  ScopeGroup Get(const sdkresource::Resource* res, const sdkresource::InstrumentationScope* scope,
                 const AppendResource& append_resource, const AppendScope& append_scope) {
    // Groups are told apart by address, not content: two equal resources held in different objects
    // give two resource groups. Null is a valid key and collects the items that have no resource
    // or scope.
    const auto key = std::make_pair(res, scope);
    // A batch mostly comes from one resource and scope: the last group answers without a lookup.
    if (last_ && last_->first == key) return last_->second;
    // Reached when the item differs from the one before. With keys (R, A), (R, B), (R, A), the
    // third call finds the first group here and adds to it instead of opening a second group for
    // A.
    auto sit = scopes_.find(key);
    if (sit != scopes_.end()) {
      last_ = &*sit;
      return sit->second;
    }
    auto rit = resources_.find(res);
    // A resource may be known already under another scope. In the example of (R, A) and (R, B),
    // the second call skips this block and appends its scope group to the resource group made by
    // the first.
    if (rit == resources_.end()) {
      ResourceGroup rg = append_resource();
      // A null resource still gets its group, with the resource and schema URL left unset, so its
      // items are kept.
      if (res != nullptr) {
        PutResource(rg.Resource(), *res);
        rg.SetSchemaUrl(res->SchemaURL());
      }
      // The map keeps a copy of the handle, through which later scopes are appended to the same
      // resource group in the output.
      rit = resources_.emplace(res, rg).first;
    }
    ScopeGroup sg = append_scope(rit->second);
    if (scope != nullptr) {
      PutScope(sg.Scope(), *scope);
      sg.SetSchemaUrl(scope->schema_url);
    }
    // The entry must be in the map before last_ can point to it, since last_ refers to the map's
    // own element and not to the local sg.
    last_ = &*scopes_.emplace(key, sg).first;
    return sg;
  }

 private:
  using Key = std::pair<const sdkresource::Resource*, const sdkresource::InstrumentationScope*>;
  // Both maps are ordered by address and serve only for lookup. The order of the output comes from
  // the append calls, which run when a key is first seen.
  std::map<const sdkresource::Resource*, ResourceGroup> resources_;
  std::map<Key, ScopeGroup> scopes_;
  // The entry of the last group asked for (map entries do not move).
  const std::pair<const Key, ScopeGroup>* last_ = nullptr;
};

// Everything other than delta is reported as cumulative.
pmetric::AggregationTemporality TemporalityOf(sdkmetric::Temporality t) {
  return t == sdkmetric::Temporality::kDelta ? pmetric::AggregationTemporalityDelta
                                             : pmetric::AggregationTemporalityCumulative;
}

// The attributes and times every kind of data point has.
template <class Dst, class Src>
void PutPointCommon(const Dst& dp, const Src& p) {
  PutAttributes(dp.Attributes(), p.attributes.ToSlice());
  dp.SetStartTimestamp(pcommon::Timestamp(p.start_time));
  dp.SetTimestamp(pcommon::Timestamp(p.time));
}

// What both kinds of histogram points have besides their buckets.
template <class Dst, class Src>
void PutHistogramCommon(const Dst& dp, const Src& p) {
  PutPointCommon(dp, p);
  dp.SetCount(p.count);
  dp.SetSum(p.sum);
  // Without recorded extremes the two fields stay unset, because zeros would read as measured
  // values.
  if (p.has_min_max) {
    dp.SetMin(p.min);
    dp.SetMax(p.max);
  }
}

// The number type is a property of the metric, so its points are all written as integers or all as
// doubles. The value field not chosen by is_int is ignored.
void PutNumberPoints(const pmetric::NumberDataPointSlice& dst, const sdkmetric::Metric& m) {
  dst.EnsureCapacity(static_cast<int64_t>(m.points.size()));
  for (const auto& p : m.points) {
    auto dp = dst.AppendEmpty();
    PutPointCommon(dp, p);
    if (m.is_int) {
      dp.SetIntValue(p.int_value);
    } else {
      dp.SetDoubleValue(p.double_value);
    }
  }
}

}  // namespace

void PutAttributes(const pcommon::Map& m, const std::vector<attribute::KeyValue>& attrs) {
  // Room is added on top of what the map already holds, as the caller may pass one that is not
  // empty.
  m.EnsureCapacity(m.Len() + static_cast<int64_t>(attrs.size()));
  for (const auto& kv : attrs) {
    const attribute::Value& v = kv.Value;
    switch (v.Type()) {
      case attribute::Type::kBool:
        m.PutBool(kv.Key, v.AsBool());
        break;
      case attribute::Type::kInt64:
        m.PutInt(kv.Key, v.AsInt64());
        break;
      case attribute::Type::kFloat64:
        m.PutDouble(kv.Key, v.AsFloat64());
        break;
      case attribute::Type::kString:
        m.PutStr(kv.Key, v.AsString());
        break;
      case attribute::Type::kBoolSlice: {
        auto s = m.PutEmptySlice(kv.Key);
        for (bool b : v.AsBoolSlice()) s.AppendEmpty().SetBool(b);
        break;
      }
      case attribute::Type::kInt64Slice: {
        auto s = m.PutEmptySlice(kv.Key);
        for (int64_t i : v.AsInt64Slice()) s.AppendEmpty().SetInt(i);
        break;
      }
      case attribute::Type::kFloat64Slice: {
        auto s = m.PutEmptySlice(kv.Key);
        for (double d : v.AsFloat64Slice()) s.AppendEmpty().SetDouble(d);
        break;
      }
      case attribute::Type::kStringSlice: {
        auto s = m.PutEmptySlice(kv.Key);
        for (const auto& t : v.AsStringSlice()) s.AppendEmpty().SetStr(t);
        break;
      }
      // A type without a case above keeps its key, with an empty value, so the attribute does not
      // vanish.
      default:
        m.PutEmpty(kv.Key);
    }
  }
}

// Picks the setter by the alternative stored in the variant; `if constexpr` is needed so that each
// instantiation compiles only the branch fitting its type. An alternative that fits no branch
// writes nothing and v stays as it was, which for the callers here is a newly added value.
void SetValue(const pcommon::Value& v, const log::Value& value) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          v.SetBool(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          v.SetInt(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          // OTLP integers are signed 64-bit. 9223372036854775807 still goes out as an integer,
          // while 9223372036854775808 becomes the text "9223372036854775808", since a cast would
          // turn it negative.
          if (x <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            v.SetInt(static_cast<int64_t>(x));
          } else {
            v.SetStr(std::to_string(x));
          }
        } else if constexpr (std::is_same_v<T, double>) {
          v.SetDouble(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          v.SetStr(x);
        } else if constexpr (std::is_same_v<T, log::Value::List>) {
          auto s = v.SetEmptySlice();
          // The appended element is a handle, so the recursive call fills it in place. Recursion
          // goes as deep as the value is nested.
          for (const auto& e : x) SetValue(s.AppendEmpty(), e);
        } else if constexpr (std::is_same_v<T, log::Value::Map>) {
          auto m = v.SetEmptyMap();
          for (const auto& [k, e] : x) SetValue(m.PutEmpty(k), e);
        }
      },
      value.storage());
}

// The result has exactly one resource group, even when there are no scopes. The switch on the
// metric's type decides which of its three point lists is read: points for sums and gauges,
// histogram_points or exponential_points for the others.
pmetric::Metrics ToMetrics(const sdkmetric::ResourceMetrics& rm) {
  pmetric::Metrics md = pmetric::NewMetrics();
  auto rms = md.ResourceMetrics().AppendEmpty();
  PutResource(rms.Resource(), rm.resource);
  rms.SetSchemaUrl(rm.resource.SchemaURL());
  for (const auto& sm : rm.scope_metrics) {
    auto sms = rms.ScopeMetrics().AppendEmpty();
    PutScope(sms.Scope(), sm.scope);
    sms.SetSchemaUrl(sm.scope.schema_url);
    sms.Metrics().EnsureCapacity(static_cast<int64_t>(sm.metrics.size()));
    for (const auto& m : sm.metrics) {
      auto dst = sms.Metrics().AppendEmpty();
      dst.SetName(m.name);
      dst.SetDescription(m.description);
      dst.SetUnit(m.unit);
      switch (m.type) {
        case sdkmetric::DataType::kSum: {
          auto sum = dst.SetEmptySum();
          sum.SetAggregationTemporality(TemporalityOf(m.temporality));
          sum.SetIsMonotonic(m.monotonic);
          PutNumberPoints(sum.DataPoints(), m);
          break;
        }
        case sdkmetric::DataType::kGauge:
          // Gauges have neither temporality nor monotonicity in OTLP, so those fields of m are not
          // passed on.
          PutNumberPoints(dst.SetEmptyGauge().DataPoints(), m);
          break;
        case sdkmetric::DataType::kHistogram: {
          auto h = dst.SetEmptyHistogram();
          h.SetAggregationTemporality(TemporalityOf(m.temporality));
          h.DataPoints().EnsureCapacity(static_cast<int64_t>(m.histogram_points.size()));
          for (const auto& p : m.histogram_points) {
            auto dp = h.DataPoints().AppendEmpty();
            PutHistogramCommon(dp, p);
            // Both lists are copied as they stand. OTLP expects one more count than bounds, so
            // bounds {0, 5} go with three counts; whoever builds the point has to keep that.
            dp.ExplicitBounds().FromRaw(std::span<const double>(p.bounds));
            dp.BucketCounts().FromRaw(std::span<const uint64_t>(p.bucket_counts));
          }
          break;
        }
        case sdkmetric::DataType::kExponentialHistogram: {
          auto h = dst.SetEmptyExponentialHistogram();
          h.SetAggregationTemporality(TemporalityOf(m.temporality));
          h.DataPoints().EnsureCapacity(static_cast<int64_t>(m.exponential_points.size()));
          for (const auto& p : m.exponential_points) {
            auto dp = h.DataPoints().AppendEmpty();
            PutHistogramCommon(dp, p);
            dp.SetScale(p.scale);
            dp.SetZeroCount(p.zero_count);
            // The count at position i belongs to bucket index offset + i: an offset of -1 with
            // three counts covers the indexes -1, 0 and 1. The counts therefore mean nothing
            // without their offset and the scale.
            dp.Positive().SetOffset(p.positive.offset);
            dp.Positive().BucketCounts().FromRaw(std::span<const uint64_t>(p.positive.counts));
            dp.Negative().SetOffset(p.negative.offset);
            dp.Negative().BucketCounts().FromRaw(std::span<const uint64_t>(p.negative.counts));
          }
          break;
        }
      }
    }
  }
  return md;
}

ptrace::Traces ToTraces(std::span<const sdktrace::SpanData> spans) {
  ptrace::Traces td = ptrace::NewTraces();
  Groups<ptrace::ResourceSpans, ptrace::ScopeSpans> groups;
  const auto append_resource = [&td] { return td.ResourceSpans().AppendEmpty(); };
  const auto append_scope = [](const ptrace::ResourceSpans& rs) { return rs.ScopeSpans().AppendEmpty(); };
  for (const auto& s : spans) {
    auto dst = groups.Get(s.resource.get(), s.scope.get(), append_resource, append_scope).Spans().AppendEmpty();
    dst.SetTraceID(TraceIDOf(s.span_context.trace_id));
    dst.SetSpanID(SpanIDOf(s.span_context.span_id));
    // A root span is recognised by its missing parent ID, so the field is left unset instead of
    // being filled with zeros.
    if (s.parent.IsValid()) dst.SetParentSpanID(SpanIDOf(s.parent.span_id));
    dst.TraceState().FromRaw(s.span_context.trace_state.String());
    // The low bits carry the trace flags. In OTLP 0x100 says that it is known whether the parent
    // is remote, and 0x200 that it is. A span with trace flags 0x01 gives 0x301 under a remote
    // parent and 0x101 under a local one or as a root.
    dst.SetFlags(static_cast<uint32_t>(s.span_context.trace_flags) | 0x100u |
                 (s.parent.IsValid() && s.parent.remote ? 0x200u : 0u));
    dst.SetName(s.name);
    // The number is carried over unchanged, so both enums must number their kinds alike.
    // Renumbering one of them would mislabel spans without any error.
    dst.SetKind(static_cast<ptrace::SpanKind>(static_cast<int32_t>(s.kind)));
    dst.SetStartTimestamp(pcommon::Timestamp(s.start_time));
    dst.SetEndTimestamp(pcommon::Timestamp(s.end_time));
    PutAttributes(dst.Attributes(), s.attributes);
    dst.SetDroppedAttributesCount(s.dropped_attributes);
    for (const auto& e : s.events) {
      auto ev = dst.Events().AppendEmpty();
      ev.SetName(e.name);
      ev.SetTimestamp(pcommon::Timestamp(e.time));
      PutAttributes(ev.Attributes(), e.attributes);
      ev.SetDroppedAttributesCount(e.dropped_attributes);
    }
    dst.SetDroppedEventsCount(s.dropped_events);
    switch (s.status) {
      case telemetry::StatusCode::kOk:
        dst.Status().SetCode(ptrace::StatusCodeOk);
        break;
      case telemetry::StatusCode::kError:
        dst.Status().SetCode(ptrace::StatusCodeError);
        // The description is sent with errors only. A span whose status is neither ok nor error
        // keeps the default status of the new span.
        dst.Status().SetMessage(s.status_description);
        break;
      default:
        break;
    }
  }
  return td;
}

plog::Logs ToLogs(std::span<const sdklog::ExportRecord> records) {
  plog::Logs ld = plog::NewLogs();
  Groups<plog::ResourceLogs, plog::ScopeLogs> groups;
  const auto append_resource = [&ld] { return ld.ResourceLogs().AppendEmpty(); };
  const auto append_scope = [](const plog::ResourceLogs& rl) { return rl.ScopeLogs().AppendEmpty(); };
  for (const auto& r : records) {
    auto dst = groups.Get(r.resource.get(), r.scope.get(), append_resource, append_scope).LogRecords().AppendEmpty();
    dst.SetTimestamp(pcommon::Timestamp(r.record.timestamp));
    dst.SetObservedTimestamp(pcommon::Timestamp(r.record.observed_timestamp));
    // As with span kinds, the severity keeps its number, so the two enums must agree.
    dst.SetSeverityNumber(static_cast<plog::SeverityNumber>(static_cast<int32_t>(r.record.severity)));
    dst.SetSeverityText(r.record.severity_text);
    SetValue(dst.Body(), r.record.body);
    auto attrs = dst.Attributes();
    attrs.EnsureCapacity(static_cast<int64_t>(r.record.attributes.size()));
    // Log attributes hold log::Value, which can nest lists and maps, so they go through SetValue
    // and not PutAttributes.
    for (const auto& [k, v] : r.record.attributes) SetValue(attrs.PutEmpty(k), v);
  }
  return ld;
}

}  // namespace kes::sdkotlp
