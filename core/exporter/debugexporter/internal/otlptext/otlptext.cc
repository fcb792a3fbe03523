/*
 * Turns logs, metrics, traces and profiles into line-based text for reading. Four marshaler
 * methods walk the resource, scope and item levels with nested index loops and push each field
 * into a local DataBuffer, whose Log* helpers append to one string. Output order is therefore call
 * order: a helper that prints indented lines continues whatever block was printed just before it.
 * Helpers with a heading stay silent on empty input, so no heading appears without entries.
 * Profiles differ in that the shared dictionary tables are printed first and samples are then
 * resolved against them.
 */
#include "core/exporter/debugexporter/internal/otlptext/otlptext.h"

#include <cmath>
#include <cstdio>

#include "core/pdata/xpdata/entity/entity.h"

namespace kes::debugexporter::otlptext {

namespace {

// %f: six digits after the point; "+Inf", "-Inf", "NaN" for the special values.
std::string F(double v) {
  // Handled before snprintf, whose own text for special values would be lower case and could carry
  // a sign for NaN.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The longest finite double needs 309 integer digits, a point, six decimals and a sign, 317
  // characters in all, so the result is not cut off and n stays below the buffer size.
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.6f", v);
  // A negative n signals a formatting error and gives an empty string; casting it to size_t
  // unchecked would ask for a huge length.
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// %d of a list: "[1 2 3]".
template <typename Slice>
std::string List(const Slice& s) {
  std::string out = "[";
  for (int64_t i = 0; i < s.Len(); ++i) {
    // The separator goes before each item but the first, so there is no trailing space and an
    // empty list gives "[]".
    if (i > 0) out += ' ';
    out += std::to_string(s.At(i));
  }
  out += ']';
  return out;
}

}  // namespace

// Joins the name of the value's kind with its text form. An empty value has no text between the
// parentheses, and maps and slices appear there as JSON, for example Map({"k":1}).
std::string ValueToString(const pcommon::Value& v) {
  std::string out(pcommon::String(v.Type()));
  out += '(';
  out += v.AsString();
  out += ')';
  return out;
}

// Flattens the table into one list, three entries per row, so the names "Key", "Value" and "unit"
// repeat. This works because Entries is an ordered vector of pairs; a keyed container would merge
// the rows.
Entries KeyValueAndUnitsToMap(const pprofile::KeyValueAndUnitSlice& table) {
  Entries out;
  out.reserve(static_cast<size_t>(table.Len()) * 3);
  for (auto [_, kv] : table.All()) {
    out.emplace_back("Key", "Int(" + std::to_string(kv.KeyStrindex()) + ")");
    // The wrapper is the fixed text Str whatever the value's kind, so an integer value 5 shows as
    // Str(5) here, while ValueToString would give Int(5).
    out.emplace_back("Value", "Str(" + kv.Value().AsString() + ")");
    out.emplace_back("unit", "Int(" + std::to_string(kv.UnitStrindex()) + ")");
  }
  return out;
}

// Flattens the links the same way as the attribute table, with two entries per link. A reader
// finds link n at entries 2n and 2n+1.
Entries LinkTableToMap(const pprofile::LinkSlice& table) {
  Entries out;
  out.reserve(static_cast<size_t>(table.Len()) * 2);
  for (auto [_, link] : table.All()) {
    out.emplace_back("Trace ID", "Str(" + link.TraceID().String() + ")");
    out.emplace_back("Span ID", "Str(" + link.SpanID().String() + ")");
  }
  return out;
}

void DataBuffer::LogAttributes(std::string_view header, const pcommon::Map& attributes) {
  LogAttributesWithIndentation(header, attributes, 0);
}

// Converts the map to typed texts in iteration order and hands over to the Entries overload, which
// does the layout. Map attributes and dictionary tables thus share one format.
void DataBuffer::LogAttributesWithIndentation(std::string_view header, const pcommon::Map& attributes, int indent) {
  if (attributes.Len() == 0) return;
  Entries entries;
  entries.reserve(static_cast<size_t>(attributes.Len()));
  for (auto [k, v] : attributes.All()) entries.emplace_back(std::string(k), ValueToString(v));
  LogAttributesWithIndentation(header, entries, indent);
}

// Lays out the block for both kinds of input. The entries' prefix is derived from the header, so a
// header that is itself an arrow item gets its entries nested one level deeper without the caller
// passing a depth.
void DataBuffer::LogAttributesWithIndentation(std::string_view header, const Entries& entries, int indent) {
  if (entries.empty()) return;
  // A negative indent counts as 0; cast directly to size_t it would become an enormous length.
  const std::string pad(static_cast<size_t>(std::max(indent, 0)), ' ');
  LogEntry("{}{}:", pad, header);
  std::string prefix;
  // Only the text before the arrow is kept, which is the header's own indentation. For "     ->
  // Metadata" that is five spaces, and with the five added below the entries' arrow starts at
  // column ten. A header with no arrow, such as "Attributes", contributes nothing.
  if (size_t arrow = header.find("->"); arrow != std::string_view::npos) prefix.assign(header.substr(0, arrow));
  // The pad must be part of the prefix as well as of the header line, or the entries would not
  // move with their header. With indent 2, "Link table" starts after two spaces and its arrows
  // after seven.
  prefix += pad;
  prefix += "     ->";
  for (const auto& [k, v] : entries) LogEntry("{} {}: {}", prefix, k, v);
}

// Prints the resource's entity references as a three-level list: reference, field, key. The type
// line is printed even if the type is empty, while the schema URL and both key lists appear only
// when they hold something.
void DataBuffer::LogEntityRefs(const pcommon::Resource& resource) {
  const auto refs = xpdata::entity::ResourceEntityRefs(resource);
  if (refs.Len() == 0) return;
  LogEntry("Resource entity refs:");
  for (int64_t i = 0; i < refs.Len(); ++i) {
    const auto ref = refs.At(i);
    LogEntry("     -> Entity ref #{}:", i);
    LogEntry("          -> Type: {}", ref.Type());
    if (!ref.SchemaUrl().empty()) LogEntry("          -> Schema URL: {}", ref.SchemaUrl());
    if (ref.IdKeys().Len() > 0) {
      LogEntry("          -> ID keys:");
      for (int64_t k = 0; k < ref.IdKeys().Len(); ++k) LogEntry("               -> {}", ref.IdKeys().At(k));
    }
    if (ref.DescriptionKeys().Len() > 0) {
      LogEntry("          -> Description keys:");
      for (int64_t k = 0; k < ref.DescriptionKeys().Len(); ++k) {
        LogEntry("               -> {}", ref.DescriptionKeys().At(k));
      }
    }
  }
}

// Name and version are printed unconditionally, so a scope with neither still gives a line, ending
// in two spaces.
void DataBuffer::LogInstrumentationScope(const pcommon::InstrumentationScope& scope) {
  LogEntry("InstrumentationScope {} {}", scope.Name(), scope.Version());
  LogAttributes("InstrumentationScope attributes", scope.Attributes());
}

// Opens each resource block in all four renderers. The schema line is printed even for an empty
// URL, whereas the attribute and entity parts vanish when empty.
void DataBuffer::LogResource(std::string_view title, int64_t index, std::string_view schema_url,
                             const pcommon::Resource& resource) {
  LogEntry("{} #{}", title, index);
  LogEntry("Resource SchemaURL: {}", schema_url);
  LogAttributes("Resource attributes", resource.Attributes());
  LogEntityRefs(resource);
}

// The title serves twice, as the numbered heading and as the label of the schema line, for example
// "ScopeLogs #0" and then "ScopeLogs SchemaURL: ".
void DataBuffer::LogScope(std::string_view title, int64_t index, std::string_view schema_url,
                          const pcommon::InstrumentationScope& scope) {
  LogEntry("{} #{}", title, index);
  LogEntry("{} SchemaURL: {}", title, schema_url);
  LogInstrumentationScope(scope);
}

// --- metrics ---

void DataBuffer::LogMetricDescriptor(const pmetric::Metric& metric) {
  LogEntry("Descriptor:");
  LogEntry("     -> Name: {}", metric.Name());
  LogEntry("     -> Description: {}", metric.Description());
  LogEntry("     -> Unit: {}", metric.Unit());
  LogEntry("     -> DataType: {}", pmetric::String(metric.Type()));
  // The arrow inside the header makes the metadata a sub-item of the descriptor, with its entries
  // indented by ten spaces.
  LogAttributes("     -> Metadata", metric.Metadata());
}

// Picks the payload by the metric's type before touching it, so the accessor called is the one
// that matches. The monotonic and temporality lines use the descriptor's indentation and read as
// its last items, so LogMetricDescriptor has to run directly before this.
void DataBuffer::LogMetricDataPoints(const pmetric::Metric& metric) {
  switch (metric.Type()) {
    case pmetric::MetricTypeGauge:
      LogNumberDataPoints(metric.Gauge().DataPoints());
      break;
    case pmetric::MetricTypeSum: {
      const auto sum = metric.Sum();
      LogEntry("     -> IsMonotonic: {}", sum.IsMonotonic());
      LogEntry("     -> AggregationTemporality: {}", pmetric::String(sum.AggregationTemporality()));
      LogNumberDataPoints(sum.DataPoints());
      break;
    }
    case pmetric::MetricTypeHistogram: {
      const auto h = metric.Histogram();
      LogEntry("     -> AggregationTemporality: {}", pmetric::String(h.AggregationTemporality()));
      LogHistogramDataPoints(h);
      break;
    }
    case pmetric::MetricTypeExponentialHistogram: {
      const auto h = metric.ExponentialHistogram();
      LogEntry("     -> AggregationTemporality: {}", pmetric::String(h.AggregationTemporality()));
      LogExponentialHistogramDataPoints(h);
      break;
    }
    case pmetric::MetricTypeSummary:
      LogDoubleSummaryDataPoints(metric.Summary());
      break;
    // A metric without data has no points to show and ends after its descriptor.
    default:
      break;
  }
}

void DataBuffer::LogNumberDataPoints(const pmetric::NumberDataPointSlice& points) {
  for (int64_t i = 0; i < points.Len(); ++i) {
    const auto p = points.At(i);
    LogEntry("NumberDataPoints #{}", i);
    LogAttributes("Data point attributes", p.Attributes());
    LogEntry("StartTimestamp: {}", p.StartTimestamp().String());
    LogEntry("Timestamp: {}", p.Timestamp().String());
    // Integers print as they are and doubles with six decimals, so 4 and 4.000000 tell the two
    // kinds apart. A point with no value gets no Value line, which distinguishes it from a point
    // whose value is 0.
    switch (p.ValueType()) {
      case pmetric::NumberDataPointValueTypeInt: LogEntry("Value: {}", p.IntValue()); break;
      case pmetric::NumberDataPointValueTypeDouble: LogEntry("Value: {}", F(p.DoubleValue())); break;
      default: break;
    }
    LogExemplars("Exemplars", p.Exemplars());
  }
}

void DataBuffer::LogHistogramDataPoints(const pmetric::Histogram& histogram) {
  const auto points = histogram.DataPoints();
  for (int64_t i = 0; i < points.Len(); ++i) {
    const auto p = points.At(i);
    LogEntry("HistogramDataPoints #{}", i);
    LogAttributes("Data point attributes", p.Attributes());
    LogEntry("StartTimestamp: {}", p.StartTimestamp().String());
    LogEntry("Timestamp: {}", p.Timestamp().String());
    LogEntry("Count: {}", p.Count());
    // Sum, min and max are optional in the data. Testing for presence keeps an unset field from
    // showing as a measured 0.000000.
    if (p.HasSum()) LogEntry("Sum: {}", F(p.Sum()));
    if (p.HasMin()) LogEntry("Min: {}", F(p.Min()));
    if (p.HasMax()) LogEntry("Max: {}", F(p.Max()));
    const auto bounds = p.ExplicitBounds();
    // Bounds and counts are printed as two separate lists, each by its own length, and are not
    // paired up. Bounds 1 and 5 go with three counts: up to 1, above 1 up to 5, and above 5.
    for (int64_t k = 0; k < bounds.Len(); ++k) LogEntry("ExplicitBounds #{}: {}", k, F(bounds.At(k)));
    const auto buckets = p.BucketCounts();
    for (int64_t k = 0; k < buckets.Len(); ++k) LogEntry("Buckets #{}, Count: {}", k, buckets.At(k));
    LogExemplars("Exemplars", p.Exemplars());
  }
}

void DataBuffer::LogExponentialHistogramDataPoints(const pmetric::ExponentialHistogram& histogram) {
  const auto points = histogram.DataPoints();
  for (int64_t i = 0; i < points.Len(); ++i) {
    const auto p = points.At(i);
    LogEntry("ExponentialHistogramDataPoints #{}", i);
    LogAttributes("Data point attributes", p.Attributes());
    LogEntry("StartTimestamp: {}", p.StartTimestamp().String());
    LogEntry("Timestamp: {}", p.Timestamp().String());
    LogEntry("Count: {}", p.Count());
    if (p.HasSum()) LogEntry("Sum: {}", F(p.Sum()));
    if (p.HasMin()) LogEntry("Min: {}", F(p.Min()));
    if (p.HasMax()) LogEntry("Max: {}", F(p.Max()));
    // The natural logarithm of the bucket base 2^(2^-scale).
    const double factor = std::ldexp(M_LN2, -p.Scale());
    const auto negative = p.Negative();
    const auto neg_counts = negative.BucketCounts();
    // Walks backwards because a higher index means a larger magnitude, hence a lower negative
    // number. Negative buckets from last to first, then zero, then positive ones from first to
    // last give a rising order along the number line.
    for (int64_t k = neg_counts.Len() - 1; k >= 0; --k) {
      // The array position is relative; adding the offset gives the real bucket index. With offset
      // -1, position 1 is index 0, which at scale 1 covers [-1.414214, -1.000000).
      const double index = static_cast<double>(k + negative.Offset());
      // This mirrors the positive side: the bound with the larger magnitude comes first and is the
      // inclusive one, so the brackets are swapped too.
      LogEntry("Bucket [{}, {}), Count: {}", F(-std::exp((index + 1) * factor)), F(-std::exp(index * factor)),
               neg_counts.At(k));
    }
    // Only the zero bucket is dropped when its count is 0; positive and negative buckets are
    // printed even then.
    if (p.ZeroCount() != 0) LogEntry("Bucket [0, 0], Count: {}", p.ZeroCount());
    const auto positive = p.Positive();
    const auto pos_counts = positive.BucketCounts();
    for (int64_t k = 0; k < pos_counts.Len(); ++k) {
      const double index = static_cast<double>(k + positive.Offset());
      // With offset 2 at scale 1, position 0 covers (2.000000, 2.828427]. A boundary beyond the
      // range of a double, such as 2^2000 at scale 0, overflows in exp and is shown as +Inf.
      LogEntry("Bucket ({}, {}], Count: {}", F(std::exp(index * factor)), F(std::exp((index + 1) * factor)),
               pos_counts.At(k));
    }
    LogExemplars("Exemplars", p.Exemplars());
  }
}

void DataBuffer::LogDoubleSummaryDataPoints(const pmetric::Summary& summary) {
  const auto points = summary.DataPoints();
  for (int64_t i = 0; i < points.Len(); ++i) {
    const auto p = points.At(i);
    LogEntry("SummaryDataPoints #{}", i);
    LogAttributes("Data point attributes", p.Attributes());
    LogEntry("StartTimestamp: {}", p.StartTimestamp().String());
    LogEntry("Timestamp: {}", p.Timestamp().String());
    LogEntry("Count: {}", p.Count());
    LogEntry("Sum: {}", F(p.Sum()));
    const auto quantiles = p.QuantileValues();
    for (int64_t j = 0; j < quantiles.Len(); ++j) {
      const auto q = quantiles.At(j);
      LogEntry("QuantileValue #{}: Quantile {}, Value {}", j, F(q.Quantile()), F(q.Value()));
    }
  }
}

// Values follow the same rule as number data points: integer as is, double with six decimals, no
// line if unset. Trace and span ID lines stay even when the IDs are empty.
void DataBuffer::LogExemplars(std::string_view header, const pmetric::ExemplarSlice& exemplars) {
  if (exemplars.Len() == 0) return;
  LogEntry("{}:", header);
  for (int64_t i = 0; i < exemplars.Len(); ++i) {
    const auto e = exemplars.At(i);
    LogEntry("Exemplar #{}", i);
    LogEntry("     -> Trace ID: {}", e.TraceID().String());
    LogEntry("     -> Span ID: {}", e.SpanID().String());
    LogEntry("     -> Timestamp: {}", e.Timestamp().String());
    switch (e.ValueType()) {
      case pmetric::ExemplarValueTypeInt: LogEntry("     -> Value: {}", e.IntValue()); break;
      case pmetric::ExemplarValueTypeDouble: LogEntry("     -> Value: {}", F(e.DoubleValue())); break;
      default: break;
    }
    LogAttributes("     -> FilteredAttributes", e.FilteredAttributes());
  }
}

// --- traces ---

void DataBuffer::LogEvents(std::string_view header, const ptrace::SpanEventSlice& events) {
  if (events.Len() == 0) return;
  LogEntry("{}:", header);
  for (int64_t i = 0; i < events.Len(); ++i) {
    const auto e = events.At(i);
    LogEntry("SpanEvent #{}", i);
    LogEntry("     -> Name: {}", e.Name());
    LogEntry("     -> Timestamp: {}", e.Timestamp().String());
    LogEntry("     -> DroppedAttributesCount: {}", e.DroppedAttributesCount());
    LogAttributes("     -> Attributes", e.Attributes());
  }
}

void DataBuffer::LogLinks(std::string_view header, const ptrace::SpanLinkSlice& links) {
  if (links.Len() == 0) return;
  LogEntry("{}:", header);
  for (int64_t i = 0; i < links.Len(); ++i) {
    const auto l = links.At(i);
    LogEntry("SpanLink #{}", i);
    LogEntry("     -> Trace ID: {}", l.TraceID().String());
    LogEntry("     -> ID: {}", l.SpanID().String());
    LogEntry("     -> TraceState: {}", l.TraceState().AsRaw());
    LogEntry("     -> DroppedAttributesCount: {}", l.DroppedAttributesCount());
    LogAttributes("     -> Attributes", l.Attributes());
  }
}

// --- profiles ---

void DataBuffer::LogProfileSamples(const pprofile::SampleSlice& samples,
                                   const pprofile::ProfilesDictionary& dictionary) {
  const auto attribute_table = dictionary.AttributeTable();
  const auto string_table = dictionary.StringTable();
  for (int64_t i = 0; i < samples.Len(); ++i) {
    const auto s = samples.At(i);
    LogEntry("    Sample #{}", i);
    LogEntry("        Values: {}", List(s.Values()));
    const auto indices = s.AttributeIndices();
    // Skips to the next sample, so one without attributes has no "Attributes:" line.
    if (indices.Len() == 0) continue;
    LogEntry("        Attributes:");
    for (int64_t k = 0; k < indices.Len(); ++k) {
      const int32_t index = indices.At(k);
      // With two table entries, index 2 or -1 ends here. The placeholder shows the index itself,
      // so the bad reference can be found in the input.
      if (index < 0 || index >= attribute_table.Len()) {
        LogEntry("             -> [Missing Dictionary AttributeTable Item #{}]", index);
        continue;
      }
      const auto attr = attribute_table.At(index);
      const int32_t key_index = attr.KeyStrindex();
      if (key_index >= 0 && key_index < string_table.Len()) {
        LogEntry("             -> {}: {}", string_table.At(key_index), ValueToString(attr.Value()));
      } else {
        // The attribute exists but its key does not, so the value is still printed after a
        // placeholder for the key.
        LogEntry("             -> [Missing Dictionary Key String Item #{}]: {}", key_index,
                 ValueToString(attr.Value()));
      }
    }
  }
}

// File name and attributes are shown as raw dictionary indices and are not looked up. "File name:
// 2" means entry 2 of the string table printed further down.
void DataBuffer::LogProfileMappings(const pprofile::ProfilesDictionary& dictionary) {
  const auto mappings = dictionary.MappingTable();
  for (int64_t i = 0; i < mappings.Len(); ++i) {
    const auto m = mappings.At(i);
    LogEntry("Mapping #{}", i);
    LogEntry("    Memory start: {}", m.MemoryStart());
    LogEntry("    Memory limit: {}", m.MemoryLimit());
    LogEntry("    File offset: {}", m.FileOffset());
    LogEntry("    File name: {}", m.FilenameStrindex());
    LogEntry("    Attributes: {}", List(m.AttributeIndices()));
  }
}

// Each location may hold several source lines, numbered from 0 within the location. Mapping and
// function indices are raw and match the numbers in the "Mapping #" and "Function #" headings.
void DataBuffer::LogProfileLocations(const pprofile::LocationSlice& locations) {
  for (int64_t i = 0; i < locations.Len(); ++i) {
    const auto l = locations.At(i);
    LogEntry("Location #{}", i);
    LogEntry("    Mapping index: {}", l.MappingIndex());
    LogEntry("    Address: {}", l.Address());
    const auto lines = l.Lines();
    for (int64_t j = 0; j < lines.Len(); ++j) {
      const auto line = lines.At(j);
      LogEntry("    Line #{}", j);
      LogEntry("        Function index: {}", line.FunctionIndex());
      LogEntry("        Line: {}", line.LineNumber());
      LogEntry("        Column: {}", line.Column());
    }
    LogEntry("    Attributes: {}", List(l.AttributeIndices()));
  }
}

void DataBuffer::LogProfileFunctions(const pprofile::FunctionSlice& functions) {
  for (int64_t i = 0; i < functions.Len(); ++i) {
    const auto f = functions.At(i);
    LogEntry("Function #{}", i);
    LogEntry("    Name: {}", f.NameStrindex());
    LogEntry("    System name: {}", f.SystemNameStrindex());
    LogEntry("    Filename: {}", f.FilenameStrindex());
    LogEntry("    Start line: {}", f.StartLine());
  }
}

// The strings carry no numbers, so a reader resolves an index by counting lines from 0. An empty
// string still takes up a line of four spaces, which keeps that count right.
void DataBuffer::LogStringTable(const pcommon::StringSlice& strings) {
  if (strings.Len() == 0) return;
  LogEntry("String table:");
  for (int64_t i = 0; i < strings.Len(); ++i) LogEntry("    {}", strings.At(i));
}

// --- the four renderers ---

Result<std::string> TextLogsMarshaler::MarshalLogs(const plog::Logs& ld) const {
  DataBuffer buf;
  for (int64_t i = 0; i < ld.ResourceLogs().Len(); ++i) {
    const auto rl = ld.ResourceLogs().At(i);
    buf.LogResource("ResourceLog", i, rl.SchemaUrl(), rl.Resource());
    for (int64_t j = 0; j < rl.ScopeLogs().Len(); ++j) {
      const auto sl = rl.ScopeLogs().At(j);
      buf.LogScope("ScopeLogs", j, sl.SchemaUrl(), sl.Scope());
      for (int64_t k = 0; k < sl.LogRecords().Len(); ++k) {
        const auto lr = sl.LogRecords().At(k);
        buf.LogEntry("LogRecord #{}", k);
        buf.LogEntry("ObservedTimestamp: {}", lr.ObservedTimestamp().String());
        buf.LogEntry("Timestamp: {}", lr.Timestamp().String());
        buf.LogEntry("SeverityText: {}", lr.SeverityText());
        // Name and number are both shown because a number without a name yields an empty name: 30
        // prints as "(30)".
        buf.LogEntry("SeverityNumber: {}({})", plog::String(lr.SeverityNumber()),
                     static_cast<int32_t>(lr.SeverityNumber()));
        if (!lr.EventName().empty()) buf.LogEntry("EventName: {}", lr.EventName());
        buf.LogEntry("Body: {}", ValueToString(lr.Body()));
        buf.LogAttributes("Attributes", lr.Attributes());
        buf.LogEntry("Trace ID: {}", lr.TraceID().String());
        buf.LogEntry("Span ID: {}", lr.SpanID().String());
        buf.LogEntry("Flags: {}", static_cast<uint32_t>(lr.Flags()));
      }
    }
  }
  // str() returns an lvalue reference, so without the move the whole text would be copied. The
  // buffer is local and not used again.
  return std::move(buf.str());
}

Result<std::string> TextMetricsMarshaler::MarshalMetrics(const pmetric::Metrics& md) const {
  DataBuffer buf;
  for (int64_t i = 0; i < md.ResourceMetrics().Len(); ++i) {
    const auto rm = md.ResourceMetrics().At(i);
    buf.LogResource("ResourceMetrics", i, rm.SchemaUrl(), rm.Resource());
    for (int64_t j = 0; j < rm.ScopeMetrics().Len(); ++j) {
      const auto sm = rm.ScopeMetrics().At(j);
      buf.LogScope("ScopeMetrics", j, sm.SchemaUrl(), sm.Scope());
      for (int64_t k = 0; k < sm.Metrics().Len(); ++k) {
        const auto m = sm.Metrics().At(k);
        buf.LogEntry("Metric #{}", k);
        buf.LogMetricDescriptor(m);
        // Must follow the descriptor, whose indented list this call may extend with the monotonic
        // and temporality lines.
        buf.LogMetricDataPoints(m);
      }
    }
  }
  return std::move(buf.str());
}

Result<std::string> TextTracesMarshaler::MarshalTraces(const ptrace::Traces& td) const {
  DataBuffer buf;
  for (int64_t i = 0; i < td.ResourceSpans().Len(); ++i) {
    const auto rs = td.ResourceSpans().At(i);
    buf.LogResource("ResourceSpans", i, rs.SchemaUrl(), rs.Resource());
    for (int64_t j = 0; j < rs.ScopeSpans().Len(); ++j) {
      const auto ss = rs.ScopeSpans().At(j);
      buf.LogScope("ScopeSpans", j, ss.SchemaUrl(), ss.Scope());
      for (int64_t k = 0; k < ss.Spans().Len(); ++k) {
        const auto span = ss.Spans().At(k);
        buf.LogEntry("Span #{}", k);
        // Labels are padded on the right to 15 characters to line up the colons. The width is a
        // minimum: a longer label such as DroppedAttributesCount is printed whole and pushes its
        // colon out.
        buf.LogEntry("    {:<15}: {}", "Trace ID", span.TraceID().String());
        buf.LogEntry("    {:<15}: {}", "Parent ID", span.ParentSpanID().String());
        buf.LogEntry("    {:<15}: {}", "ID", span.SpanID().String());
        buf.LogEntry("    {:<15}: {}", "Name", span.Name());
        buf.LogEntry("    {:<15}: {}", "Kind", ptrace::String(span.Kind()));
        // The trace state line is left out when empty, while the parent ID and status message
        // lines remain even without content.
        if (const std::string_view ts = span.TraceState().AsRaw(); !ts.empty()) {
          buf.LogEntry("    {:<15}: {}", "TraceState", ts);
        }
        buf.LogEntry("    {:<15}: {}", "Start time", span.StartTimestamp().String());
        buf.LogEntry("    {:<15}: {}", "End time", span.EndTimestamp().String());
        buf.LogEntry("    {:<15}: {}", "Status code", ptrace::String(span.Status().Code()));
        buf.LogEntry("    {:<15}: {}", "Status message", span.Status().Message());
        buf.LogEntry("    {:<15}: {}", "DroppedAttributesCount", span.DroppedAttributesCount());
        buf.LogEntry("    {:<15}: {}", "DroppedEventsCount", span.DroppedEventsCount());
        buf.LogEntry("    {:<15}: {}", "DroppedLinksCount", span.DroppedLinksCount());
        buf.LogAttributes("Attributes", span.Attributes());
        buf.LogEvents("Events", span.Events());
        buf.LogLinks("Links", span.Links());
      }
    }
  }
  return std::move(buf.str());
}

// Prints the dictionary once, ahead of all resources, because samples of every profile refer to
// it. The tables have no common heading, so an empty dictionary adds no text.
Result<std::string> TextProfilesMarshaler::MarshalProfiles(const pprofile::Profiles& pd) const {
  DataBuffer buf;
  const auto dictionary = pd.Dictionary();
  buf.LogProfileMappings(dictionary);
  buf.LogProfileLocations(dictionary.LocationTable());
  buf.LogProfileFunctions(dictionary.FunctionTable());
  buf.LogAttributesWithIndentation("Attribute table", KeyValueAndUnitsToMap(dictionary.AttributeTable()), 0);
  buf.LogAttributesWithIndentation("Link table", LinkTableToMap(dictionary.LinkTable()), 0);
  buf.LogStringTable(dictionary.StringTable());
  for (int64_t i = 0; i < pd.ResourceProfiles().Len(); ++i) {
    const auto rp = pd.ResourceProfiles().At(i);
    buf.LogResource("ResourceProfiles", i, rp.SchemaUrl(), rp.Resource());
    for (int64_t j = 0; j < rp.ScopeProfiles().Len(); ++j) {
      const auto sp = rp.ScopeProfiles().At(j);
      buf.LogScope("ScopeProfiles", j, sp.SchemaUrl(), sp.Scope());
      for (int64_t k = 0; k < sp.Profiles().Len(); ++k) {
        const auto profile = sp.Profiles().At(k);
        buf.LogEntry("Profile #{}", k);
        buf.LogEntry("    {:<15}: {}", "Profile ID", profile.ProfileID().String());
        buf.LogEntry("    {:<15}: {}", "Start time", profile.Time().String());
        buf.LogEntry("    {:<15}: {}", "DurationNano", profile.DurationNano());
        buf.LogEntry("    {:<15}: {}", "Dropped attributes count", profile.DroppedAttributesCount());
        // Samples get the dictionary along with them because their attribute indices have no
        // meaning without it.
        buf.LogProfileSamples(profile.Samples(), dictionary);
      }
    }
  }
  return std::move(buf.str());
}

}  // namespace kes::debugexporter::otlptext
