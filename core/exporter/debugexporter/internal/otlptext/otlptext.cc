#include "core/exporter/debugexporter/internal/otlptext/otlptext.h"

#include <cmath>
#include <cstdio>

#include "core/pdata/xpdata/entity/entity.h"

namespace kes::debugexporter::otlptext {

namespace {

// %f: six digits after the point; "+Inf", "-Inf", "NaN" for the special values.
std::string F(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.6f", v);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// %d of a list: "[1 2 3]".
template <typename Slice>
std::string List(const Slice& s) {
  std::string out = "[";
  for (int64_t i = 0; i < s.Len(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(s.At(i));
  }
  out += ']';
  return out;
}

}  // namespace

std::string valueToString(const pcommon::Value& v) {
  std::string out(pcommon::String(v.Type()));
  out += '(';
  out += v.AsString();
  out += ')';
  return out;
}

Entries keyValueAndUnitsToMap(const pprofile::KeyValueAndUnitSlice& table) {
  Entries out;
  out.reserve(static_cast<size_t>(table.Len()) * 3);
  for (auto [_, kv] : table.All()) {
    out.emplace_back("Key", "Int(" + std::to_string(kv.KeyStrindex()) + ")");
    out.emplace_back("Value", "Str(" + kv.Value().AsString() + ")");
    out.emplace_back("unit", "Int(" + std::to_string(kv.UnitStrindex()) + ")");
  }
  return out;
}

Entries linkTableToMap(const pprofile::LinkSlice& table) {
  Entries out;
  out.reserve(static_cast<size_t>(table.Len()) * 2);
  for (auto [_, link] : table.All()) {
    out.emplace_back("Trace ID", "Str(" + link.TraceID().String() + ")");
    out.emplace_back("Span ID", "Str(" + link.SpanID().String() + ")");
  }
  return out;
}

void dataBuffer::logAttributes(std::string_view header, const pcommon::Map& attributes) {
  logAttributesWithIndentation(header, attributes, 0);
}

void dataBuffer::logAttributesWithIndentation(std::string_view header, const pcommon::Map& attributes, int indent) {
  if (attributes.Len() == 0) return;
  Entries entries;
  entries.reserve(static_cast<size_t>(attributes.Len()));
  for (auto [k, v] : attributes.All()) entries.emplace_back(std::string(k), valueToString(v));
  logAttributesWithIndentation(header, entries, indent);
}

void dataBuffer::logAttributesWithIndentation(std::string_view header, const Entries& entries, int indent) {
  if (entries.empty()) return;
  const std::string pad(static_cast<size_t>(std::max(indent, 0)), ' ');
  logEntry("{}{}:", pad, header);
  std::string prefix;
  if (size_t arrow = header.find("->"); arrow != std::string_view::npos) prefix.assign(header.substr(0, arrow));
  prefix += pad;
  prefix += "     ->";
  for (const auto& [k, v] : entries) logEntry("{} {}: {}", prefix, k, v);
}

void dataBuffer::logEntityRefs(const pcommon::Resource& resource) {
  const auto refs = xpdata::entity::ResourceEntityRefs(resource);
  if (refs.Len() == 0) return;
  logEntry("Resource entity refs:");
  for (int64_t i = 0; i < refs.Len(); ++i) {
    const auto ref = refs.At(i);
    logEntry("     -> Entity ref #{}:", i);
    logEntry("          -> Type: {}", ref.Type());
    if (!ref.SchemaUrl().empty()) logEntry("          -> Schema URL: {}", ref.SchemaUrl());
    if (ref.IdKeys().Len() > 0) {
      logEntry("          -> ID keys:");
      for (int64_t k = 0; k < ref.IdKeys().Len(); ++k) logEntry("               -> {}", ref.IdKeys().At(k));
    }
    if (ref.DescriptionKeys().Len() > 0) {
      logEntry("          -> Description keys:");
      for (int64_t k = 0; k < ref.DescriptionKeys().Len(); ++k) {
        logEntry("               -> {}", ref.DescriptionKeys().At(k));
      }
    }
  }
}

void dataBuffer::logInstrumentationScope(const pcommon::InstrumentationScope& scope) {
  logEntry("InstrumentationScope {} {}", scope.Name(), scope.Version());
  logAttributes("InstrumentationScope attributes", scope.Attributes());
}

void dataBuffer::logResource(std::string_view title, int64_t index, std::string_view schema_url,
                             const pcommon::Resource& resource) {
  logEntry("{} #{}", title, index);
  logEntry("Resource SchemaURL: {}", schema_url);
  logAttributes("Resource attributes", resource.Attributes());
  logEntityRefs(resource);
}

void dataBuffer::logScope(std::string_view title, int64_t index, std::string_view schema_url,
                          const pcommon::InstrumentationScope& scope) {
  logEntry("{} #{}", title, index);
  logEntry("{} SchemaURL: {}", title, schema_url);
  logInstrumentationScope(scope);
}

// --- metrics ---

void dataBuffer::logMetricDescriptor(const pmetric::Metric& metric) {
  logEntry("Descriptor:");
  logEntry("     -> Name: {}", metric.Name());
  logEntry("     -> Description: {}", metric.Description());
  logEntry("     -> Unit: {}", metric.Unit());
  logEntry("     -> DataType: {}", pmetric::String(metric.Type()));
  logAttributes("     -> Metadata", metric.Metadata());
}

void dataBuffer::logMetricDataPoints(const pmetric::Metric& metric) {
  switch (metric.Type()) {
    case pmetric::MetricTypeGauge:
      logNumberDataPoints(metric.Gauge().DataPoints());
      break;
    case pmetric::MetricTypeSum: {
      const auto sum = metric.Sum();
      logEntry("     -> IsMonotonic: {}", sum.IsMonotonic());
      logEntry("     -> AggregationTemporality: {}", pmetric::String(sum.AggregationTemporality()));
      logNumberDataPoints(sum.DataPoints());
      break;
    }
    case pmetric::MetricTypeHistogram: {
      const auto h = metric.Histogram();
      logEntry("     -> AggregationTemporality: {}", pmetric::String(h.AggregationTemporality()));
      logHistogramDataPoints(h);
      break;
    }
    case pmetric::MetricTypeExponentialHistogram: {
      const auto h = metric.ExponentialHistogram();
      logEntry("     -> AggregationTemporality: {}", pmetric::String(h.AggregationTemporality()));
      logExponentialHistogramDataPoints(h);
      break;
    }
    case pmetric::MetricTypeSummary:
      logDoubleSummaryDataPoints(metric.Summary());
      break;
    default:
      break;
  }
}

void dataBuffer::logNumberDataPoints(const pmetric::NumberDataPointSlice& points) {
  for (int64_t i = 0; i < points.Len(); ++i) {
    const auto p = points.At(i);
    logEntry("NumberDataPoints #{}", i);
    logAttributes("Data point attributes", p.Attributes());
    logEntry("StartTimestamp: {}", p.StartTimestamp().String());
    logEntry("Timestamp: {}", p.Timestamp().String());
    switch (p.ValueType()) {
      case pmetric::NumberDataPointValueTypeInt: logEntry("Value: {}", p.IntValue()); break;
      case pmetric::NumberDataPointValueTypeDouble: logEntry("Value: {}", F(p.DoubleValue())); break;
      default: break;
    }
    logExemplars("Exemplars", p.Exemplars());
  }
}

void dataBuffer::logHistogramDataPoints(const pmetric::Histogram& histogram) {
  const auto points = histogram.DataPoints();
  for (int64_t i = 0; i < points.Len(); ++i) {
    const auto p = points.At(i);
    logEntry("HistogramDataPoints #{}", i);
    logAttributes("Data point attributes", p.Attributes());
    logEntry("StartTimestamp: {}", p.StartTimestamp().String());
    logEntry("Timestamp: {}", p.Timestamp().String());
    logEntry("Count: {}", p.Count());
    if (p.HasSum()) logEntry("Sum: {}", F(p.Sum()));
    if (p.HasMin()) logEntry("Min: {}", F(p.Min()));
    if (p.HasMax()) logEntry("Max: {}", F(p.Max()));
    const auto bounds = p.ExplicitBounds();
    for (int64_t k = 0; k < bounds.Len(); ++k) logEntry("ExplicitBounds #{}: {}", k, F(bounds.At(k)));
    const auto buckets = p.BucketCounts();
    for (int64_t k = 0; k < buckets.Len(); ++k) logEntry("Buckets #{}, Count: {}", k, buckets.At(k));
    logExemplars("Exemplars", p.Exemplars());
  }
}

void dataBuffer::logExponentialHistogramDataPoints(const pmetric::ExponentialHistogram& histogram) {
  const auto points = histogram.DataPoints();
  for (int64_t i = 0; i < points.Len(); ++i) {
    const auto p = points.At(i);
    logEntry("ExponentialHistogramDataPoints #{}", i);
    logAttributes("Data point attributes", p.Attributes());
    logEntry("StartTimestamp: {}", p.StartTimestamp().String());
    logEntry("Timestamp: {}", p.Timestamp().String());
    logEntry("Count: {}", p.Count());
    if (p.HasSum()) logEntry("Sum: {}", F(p.Sum()));
    if (p.HasMin()) logEntry("Min: {}", F(p.Min()));
    if (p.HasMax()) logEntry("Max: {}", F(p.Max()));
    // The natural logarithm of the bucket base 2^(2^-scale).
    const double factor = std::ldexp(M_LN2, -p.Scale());
    const auto negative = p.Negative();
    const auto neg_counts = negative.BucketCounts();
    for (int64_t k = neg_counts.Len() - 1; k >= 0; --k) {
      const double index = static_cast<double>(k + negative.Offset());
      logEntry("Bucket [{}, {}), Count: {}", F(-std::exp((index + 1) * factor)), F(-std::exp(index * factor)),
               neg_counts.At(k));
    }
    if (p.ZeroCount() != 0) logEntry("Bucket [0, 0], Count: {}", p.ZeroCount());
    const auto positive = p.Positive();
    const auto pos_counts = positive.BucketCounts();
    for (int64_t k = 0; k < pos_counts.Len(); ++k) {
      const double index = static_cast<double>(k + positive.Offset());
      logEntry("Bucket ({}, {}], Count: {}", F(std::exp(index * factor)), F(std::exp((index + 1) * factor)),
               pos_counts.At(k));
    }
    logExemplars("Exemplars", p.Exemplars());
  }
}

void dataBuffer::logDoubleSummaryDataPoints(const pmetric::Summary& summary) {
  const auto points = summary.DataPoints();
  for (int64_t i = 0; i < points.Len(); ++i) {
    const auto p = points.At(i);
    logEntry("SummaryDataPoints #{}", i);
    logAttributes("Data point attributes", p.Attributes());
    logEntry("StartTimestamp: {}", p.StartTimestamp().String());
    logEntry("Timestamp: {}", p.Timestamp().String());
    logEntry("Count: {}", p.Count());
    logEntry("Sum: {}", F(p.Sum()));
    const auto quantiles = p.QuantileValues();
    for (int64_t j = 0; j < quantiles.Len(); ++j) {
      const auto q = quantiles.At(j);
      logEntry("QuantileValue #{}: Quantile {}, Value {}", j, F(q.Quantile()), F(q.Value()));
    }
  }
}

void dataBuffer::logExemplars(std::string_view header, const pmetric::ExemplarSlice& exemplars) {
  if (exemplars.Len() == 0) return;
  logEntry("{}:", header);
  for (int64_t i = 0; i < exemplars.Len(); ++i) {
    const auto e = exemplars.At(i);
    logEntry("Exemplar #{}", i);
    logEntry("     -> Trace ID: {}", e.TraceID().String());
    logEntry("     -> Span ID: {}", e.SpanID().String());
    logEntry("     -> Timestamp: {}", e.Timestamp().String());
    switch (e.ValueType()) {
      case pmetric::ExemplarValueTypeInt: logEntry("     -> Value: {}", e.IntValue()); break;
      case pmetric::ExemplarValueTypeDouble: logEntry("     -> Value: {}", F(e.DoubleValue())); break;
      default: break;
    }
    logAttributes("     -> FilteredAttributes", e.FilteredAttributes());
  }
}

// --- traces ---

void dataBuffer::logEvents(std::string_view header, const ptrace::SpanEventSlice& events) {
  if (events.Len() == 0) return;
  logEntry("{}:", header);
  for (int64_t i = 0; i < events.Len(); ++i) {
    const auto e = events.At(i);
    logEntry("SpanEvent #{}", i);
    logEntry("     -> Name: {}", e.Name());
    logEntry("     -> Timestamp: {}", e.Timestamp().String());
    logEntry("     -> DroppedAttributesCount: {}", e.DroppedAttributesCount());
    logAttributes("     -> Attributes", e.Attributes());
  }
}

void dataBuffer::logLinks(std::string_view header, const ptrace::SpanLinkSlice& links) {
  if (links.Len() == 0) return;
  logEntry("{}:", header);
  for (int64_t i = 0; i < links.Len(); ++i) {
    const auto l = links.At(i);
    logEntry("SpanLink #{}", i);
    logEntry("     -> Trace ID: {}", l.TraceID().String());
    logEntry("     -> ID: {}", l.SpanID().String());
    logEntry("     -> TraceState: {}", l.TraceState().AsRaw());
    logEntry("     -> DroppedAttributesCount: {}", l.DroppedAttributesCount());
    logAttributes("     -> Attributes", l.Attributes());
  }
}

// --- profiles ---

void dataBuffer::logProfileSamples(const pprofile::SampleSlice& samples,
                                   const pprofile::ProfilesDictionary& dictionary) {
  const auto attribute_table = dictionary.AttributeTable();
  const auto string_table = dictionary.StringTable();
  for (int64_t i = 0; i < samples.Len(); ++i) {
    const auto s = samples.At(i);
    logEntry("    Sample #{}", i);
    logEntry("        Values: {}", List(s.Values()));
    const auto indices = s.AttributeIndices();
    if (indices.Len() == 0) continue;
    logEntry("        Attributes:");
    for (int64_t k = 0; k < indices.Len(); ++k) {
      const int32_t index = indices.At(k);
      if (index < 0 || index >= attribute_table.Len()) {
        logEntry("             -> [Missing Dictionary AttributeTable Item #{}]", index);
        continue;
      }
      const auto attr = attribute_table.At(index);
      const int32_t key_index = attr.KeyStrindex();
      if (key_index >= 0 && key_index < string_table.Len()) {
        logEntry("             -> {}: {}", string_table.At(key_index), valueToString(attr.Value()));
      } else {
        logEntry("             -> [Missing Dictionary Key String Item #{}]: {}", key_index,
                 valueToString(attr.Value()));
      }
    }
  }
}

void dataBuffer::logProfileMappings(const pprofile::ProfilesDictionary& dictionary) {
  const auto mappings = dictionary.MappingTable();
  for (int64_t i = 0; i < mappings.Len(); ++i) {
    const auto m = mappings.At(i);
    logEntry("Mapping #{}", i);
    logEntry("    Memory start: {}", m.MemoryStart());
    logEntry("    Memory limit: {}", m.MemoryLimit());
    logEntry("    File offset: {}", m.FileOffset());
    logEntry("    File name: {}", m.FilenameStrindex());
    logEntry("    Attributes: {}", List(m.AttributeIndices()));
  }
}

void dataBuffer::logProfileLocations(const pprofile::LocationSlice& locations) {
  for (int64_t i = 0; i < locations.Len(); ++i) {
    const auto l = locations.At(i);
    logEntry("Location #{}", i);
    logEntry("    Mapping index: {}", l.MappingIndex());
    logEntry("    Address: {}", l.Address());
    const auto lines = l.Lines();
    for (int64_t j = 0; j < lines.Len(); ++j) {
      const auto line = lines.At(j);
      logEntry("    Line #{}", j);
      logEntry("        Function index: {}", line.FunctionIndex());
      logEntry("        Line: {}", line.LineNumber());
      logEntry("        Column: {}", line.Column());
    }
    logEntry("    Attributes: {}", List(l.AttributeIndices()));
  }
}

void dataBuffer::logProfileFunctions(const pprofile::FunctionSlice& functions) {
  for (int64_t i = 0; i < functions.Len(); ++i) {
    const auto f = functions.At(i);
    logEntry("Function #{}", i);
    logEntry("    Name: {}", f.NameStrindex());
    logEntry("    System name: {}", f.SystemNameStrindex());
    logEntry("    Filename: {}", f.FilenameStrindex());
    logEntry("    Start line: {}", f.StartLine());
  }
}

void dataBuffer::logStringTable(const pcommon::StringSlice& strings) {
  if (strings.Len() == 0) return;
  logEntry("String table:");
  for (int64_t i = 0; i < strings.Len(); ++i) logEntry("    {}", strings.At(i));
}

// --- the four renderers ---

Result<std::string> textLogsMarshaler::MarshalLogs(const plog::Logs& ld) const {
  dataBuffer buf;
  for (int64_t i = 0; i < ld.ResourceLogs().Len(); ++i) {
    const auto rl = ld.ResourceLogs().At(i);
    buf.logResource("ResourceLog", i, rl.SchemaUrl(), rl.Resource());
    for (int64_t j = 0; j < rl.ScopeLogs().Len(); ++j) {
      const auto sl = rl.ScopeLogs().At(j);
      buf.logScope("ScopeLogs", j, sl.SchemaUrl(), sl.Scope());
      for (int64_t k = 0; k < sl.LogRecords().Len(); ++k) {
        const auto lr = sl.LogRecords().At(k);
        buf.logEntry("LogRecord #{}", k);
        buf.logEntry("ObservedTimestamp: {}", lr.ObservedTimestamp().String());
        buf.logEntry("Timestamp: {}", lr.Timestamp().String());
        buf.logEntry("SeverityText: {}", lr.SeverityText());
        buf.logEntry("SeverityNumber: {}({})", plog::String(lr.SeverityNumber()),
                     static_cast<int32_t>(lr.SeverityNumber()));
        if (!lr.EventName().empty()) buf.logEntry("EventName: {}", lr.EventName());
        buf.logEntry("Body: {}", valueToString(lr.Body()));
        buf.logAttributes("Attributes", lr.Attributes());
        buf.logEntry("Trace ID: {}", lr.TraceID().String());
        buf.logEntry("Span ID: {}", lr.SpanID().String());
        buf.logEntry("Flags: {}", static_cast<uint32_t>(lr.Flags()));
      }
    }
  }
  return std::move(buf.str());
}

Result<std::string> textMetricsMarshaler::MarshalMetrics(const pmetric::Metrics& md) const {
  dataBuffer buf;
  for (int64_t i = 0; i < md.ResourceMetrics().Len(); ++i) {
    const auto rm = md.ResourceMetrics().At(i);
    buf.logResource("ResourceMetrics", i, rm.SchemaUrl(), rm.Resource());
    for (int64_t j = 0; j < rm.ScopeMetrics().Len(); ++j) {
      const auto sm = rm.ScopeMetrics().At(j);
      buf.logScope("ScopeMetrics", j, sm.SchemaUrl(), sm.Scope());
      for (int64_t k = 0; k < sm.Metrics().Len(); ++k) {
        const auto m = sm.Metrics().At(k);
        buf.logEntry("Metric #{}", k);
        buf.logMetricDescriptor(m);
        buf.logMetricDataPoints(m);
      }
    }
  }
  return std::move(buf.str());
}

Result<std::string> textTracesMarshaler::MarshalTraces(const ptrace::Traces& td) const {
  dataBuffer buf;
  for (int64_t i = 0; i < td.ResourceSpans().Len(); ++i) {
    const auto rs = td.ResourceSpans().At(i);
    buf.logResource("ResourceSpans", i, rs.SchemaUrl(), rs.Resource());
    for (int64_t j = 0; j < rs.ScopeSpans().Len(); ++j) {
      const auto ss = rs.ScopeSpans().At(j);
      buf.logScope("ScopeSpans", j, ss.SchemaUrl(), ss.Scope());
      for (int64_t k = 0; k < ss.Spans().Len(); ++k) {
        const auto span = ss.Spans().At(k);
        buf.logEntry("Span #{}", k);
        buf.logEntry("    {:<15}: {}", "Trace ID", span.TraceID().String());
        buf.logEntry("    {:<15}: {}", "Parent ID", span.ParentSpanID().String());
        buf.logEntry("    {:<15}: {}", "ID", span.SpanID().String());
        buf.logEntry("    {:<15}: {}", "Name", span.Name());
        buf.logEntry("    {:<15}: {}", "Kind", ptrace::String(span.Kind()));
        if (const std::string_view ts = span.TraceState().AsRaw(); !ts.empty()) {
          buf.logEntry("    {:<15}: {}", "TraceState", ts);
        }
        buf.logEntry("    {:<15}: {}", "Start time", span.StartTimestamp().String());
        buf.logEntry("    {:<15}: {}", "End time", span.EndTimestamp().String());
        buf.logEntry("    {:<15}: {}", "Status code", ptrace::String(span.Status().Code()));
        buf.logEntry("    {:<15}: {}", "Status message", span.Status().Message());
        buf.logEntry("    {:<15}: {}", "DroppedAttributesCount", span.DroppedAttributesCount());
        buf.logEntry("    {:<15}: {}", "DroppedEventsCount", span.DroppedEventsCount());
        buf.logEntry("    {:<15}: {}", "DroppedLinksCount", span.DroppedLinksCount());
        buf.logAttributes("Attributes", span.Attributes());
        buf.logEvents("Events", span.Events());
        buf.logLinks("Links", span.Links());
      }
    }
  }
  return std::move(buf.str());
}

Result<std::string> textProfilesMarshaler::MarshalProfiles(const pprofile::Profiles& pd) const {
  dataBuffer buf;
  const auto dictionary = pd.Dictionary();
  buf.logProfileMappings(dictionary);
  buf.logProfileLocations(dictionary.LocationTable());
  buf.logProfileFunctions(dictionary.FunctionTable());
  buf.logAttributesWithIndentation("Attribute table", keyValueAndUnitsToMap(dictionary.AttributeTable()), 0);
  buf.logAttributesWithIndentation("Link table", linkTableToMap(dictionary.LinkTable()), 0);
  buf.logStringTable(dictionary.StringTable());
  for (int64_t i = 0; i < pd.ResourceProfiles().Len(); ++i) {
    const auto rp = pd.ResourceProfiles().At(i);
    buf.logResource("ResourceProfiles", i, rp.SchemaUrl(), rp.Resource());
    for (int64_t j = 0; j < rp.ScopeProfiles().Len(); ++j) {
      const auto sp = rp.ScopeProfiles().At(j);
      buf.logScope("ScopeProfiles", j, sp.SchemaUrl(), sp.Scope());
      for (int64_t k = 0; k < sp.Profiles().Len(); ++k) {
        const auto profile = sp.Profiles().At(k);
        buf.logEntry("Profile #{}", k);
        buf.logEntry("    {:<15}: {}", "Profile ID", profile.ProfileID().String());
        buf.logEntry("    {:<15}: {}", "Start time", profile.Time().String());
        buf.logEntry("    {:<15}: {}", "DurationNano", profile.DurationNano());
        buf.logEntry("    {:<15}: {}", "Dropped attributes count", profile.DroppedAttributesCount());
        buf.logProfileSamples(profile.Samples(), dictionary);
      }
    }
  }
  return std::move(buf.str());
}

}  // namespace kes::debugexporter::otlptext
