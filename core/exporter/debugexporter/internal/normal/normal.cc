/*
 * Renders whole batches as compact text. Each Marshal method walks resources, then scopes, then
 * items, appending to one local string: AppendHeader writes the resource and scope lines, and the
 * item lines follow directly below their scope. Metrics branch once more by type into the
 * Write...DataPoints functions, which build a value text per point and hand it to AppendPointLine.
 * None of the four Marshal methods returns an error; absent or unresolvable data shows up in the
 * text instead.
 */
#include "core/exporter/debugexporter/internal/normal/normal.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "core/base/text.h"

namespace kes::debugexporter::normal {

namespace {

// %f: six digits after the point; "+Inf", "-Inf", "NaN" for the special values.
std::string FormatFixed6(double v) {
  // The special values are caught first because printf would write them in lower case, as "nan"
  // and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The largest finite double has 309 digits before the point; with a sign, the point and six
  // decimals that makes 317 characters, so the buffer holds every result and n never exceeds it.
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.6f", v);
  // A negative n reports a formatting error and yields an empty string.
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void AppendJoined(std::string& out, const std::vector<std::string>& items, std::string_view sep) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out += items[i];
  }
}

// The leading space belongs to the part itself, so a header without a schema URL has no stray
// space after its index.
std::string SchemaPart(std::string_view schema_url) {
  if (schema_url.empty()) return std::string();
  return " [" + std::string(schema_url) + "]";
}

std::string ScopePart(const pcommon::InstrumentationScope& scope, std::string_view schema_url) {
  std::string s(scope.Name());
  if (!scope.Version().empty()) {
    s += '@';
    s.append(scope.Version());
  }
  if (!schema_url.empty()) {
    // The separator is needed only after a name or version; with a URL alone, the leading space
    // added at the end is enough.
    if (!s.empty()) s += ' ';
    s += '[';
    s.append(schema_url);
    s += ']';
  }
  // Added last, so that the emptiness test before the URL sees only the name and version.
  if (!s.empty()) s.insert(s.begin(), ' ');
  return s;
}

// "<title> #<index><schema or scope part><attributes part>\n"
void AppendHeader(std::string& out, std::string_view title, int64_t index, const std::string& part,
                  const pcommon::Map& attributes) {
  out.append(title);
  out += " #";
  out += std::to_string(index);
  out += part;
  out += WriteAttributesString(attributes);
  out += '\n';
}

// The count has no leading space and must come first; each later item brings its own. The has_
// flags keep an unset sum, min or max out of the text, so it can't be mistaken for a recorded 0.
void AppendCountSumMinMax(std::string& out, uint64_t count, bool has_sum, double sum, bool has_min, double min,
                          bool has_max, double max) {
  out += "count=";
  out += std::to_string(count);
  if (has_sum) out += " sum=" + text::FormatFloatG(sum);
  if (has_min) out += " min=" + text::FormatFloatG(min);
  if (has_max) out += " max=" + text::FormatFloatG(max);
}

// "<name>{<attributes joined by commas>} <value>\n"
void AppendPointLine(std::string& out, const pmetric::Metric& metric, const pcommon::Map& attributes,
                     const std::string& value) {
  out.append(metric.Name());
  out += '{';
  AppendJoined(out, WriteAttributes(attributes), ",");
  // The braces and this space are written even without attributes or a value, so a point with
  // neither reads "load{} ".
  out += "} ";
  out += value;
  out += '\n';
}

}  // namespace

std::vector<std::string> WriteAttributes(const pcommon::Map& attributes) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(attributes.Len()));
  for (auto [k, v] : attributes.All()) {
    std::string item(k);
    item += '=';
    // No quoting is added here: a string value "x y" under key "a" becomes the single item "a=x
    // y".
    item += v.AsString();
    out.push_back(std::move(item));
  }
  return out;
}

std::string WriteAttributesString(const pcommon::Map& attributes) {
  // Returning before the space is added keeps headers without attributes free of trailing blanks.
  if (attributes.Len() == 0) return std::string();
  std::string out = " ";
  AppendJoined(out, WriteAttributes(attributes), " ");
  return out;
}

Result<std::string> NormalLogsMarshaler::MarshalLogs(const plog::Logs& ld) const {
  std::string out;
  for (int64_t i = 0; i < ld.ResourceLogs().Len(); ++i) {
    auto rl = ld.ResourceLogs().At(i);
    AppendHeader(out, "ResourceLog", i, SchemaPart(rl.SchemaUrl()), rl.Resource().Attributes());
    for (int64_t j = 0; j < rl.ScopeLogs().Len(); ++j) {
      auto sl = rl.ScopeLogs().At(j);
      AppendHeader(out, "ScopeLog", j, ScopePart(sl.Scope(), sl.SchemaUrl()), sl.Scope().Attributes());
      for (auto [_, lr] : sl.LogRecords().All()) {
        out += lr.Body().AsString();
        // Written whether or not attributes follow, so a record with only the body "hello" ends in
        // a space. Spans, in contrast, add theirs only when they have attributes.
        out += ' ';
        AppendJoined(out, WriteAttributes(lr.Attributes()), " ");
        out += '\n';
      }
    }
  }
  return out;
}

Result<std::string> NormalTracesMarshaler::MarshalTraces(const ptrace::Traces& td) const {
  std::string out;
  for (int64_t i = 0; i < td.ResourceSpans().Len(); ++i) {
    auto rs = td.ResourceSpans().At(i);
    AppendHeader(out, "ResourceTraces", i, SchemaPart(rs.SchemaUrl()), rs.Resource().Attributes());
    for (int64_t j = 0; j < rs.ScopeSpans().Len(); ++j) {
      auto ss = rs.ScopeSpans().At(j);
      AppendHeader(out, "ScopeTraces", j, ScopePart(ss.Scope(), ss.SchemaUrl()), ss.Scope().Attributes());
      for (auto [_, span] : ss.Spans().All()) {
        out.append(span.Name());
        out += ' ';
        out += span.TraceID().String();
        out += ' ';
        out += span.SpanID().String();
        if (span.Attributes().Len() > 0) {
          out += ' ';
          AppendJoined(out, WriteAttributes(span.Attributes()), " ");
        }
        out += '\n';
      }
    }
  }
  return out;
}

// Gauges and sums share this function, which is why the points come in separately; the metric
// supplies only the name.
std::string WriteNumberDataPoints(const pmetric::Metric& metric, const pmetric::NumberDataPointSlice& points) {
  std::string out;
  for (auto [_, p] : points.All()) {
    std::string value;
    switch (p.ValueType()) {
      case pmetric::NumberDataPointValueTypeInt: value = std::to_string(p.IntValue()); break;
      case pmetric::NumberDataPointValueTypeDouble: value = text::FormatFloatG(p.DoubleValue()); break;
      // A point whose value was never set keeps an empty value text but still gets its line.
      default: break;
    }
    AppendPointLine(out, metric, p.Attributes(), value);
  }
  return out;
}

std::string WriteHistogramDataPoints(const pmetric::Metric& metric) {
  std::string out;
  for (auto [_, p] : metric.Histogram().DataPoints().All()) {
    std::string value;
    AppendCountSumMinMax(value, p.Count(), p.HasSum(), p.Sum(), p.HasMin(), p.Min(), p.HasMax(), p.Max());
    const auto bounds = p.ExplicitBounds();
    const auto buckets = p.BucketCounts();
    // The counts drive the loop, since a histogram normally has one more bucket than bounds.
    // Bounds 1, 5 with counts 2, 3, 4 give " le1=2 le5=3 4": the last bucket has no upper bound
    // and is written as a bare count. The counts are per bucket, not cumulative.
    for (int64_t k = 0; k < buckets.Len(); ++k) {
      value += ' ';
      if (k < bounds.Len()) value += "le" + text::FormatFloatG(bounds.At(k)) + "=";
      value += std::to_string(buckets.At(k));
    }
    AppendPointLine(out, metric, p.Attributes(), value);
  }
  return out;
}

// Buckets come out in ascending order of value: negative ones, the zero bucket, then positive
// ones. Each is labelled with its upper bound, computed as exp(index * factor), which equals the
// base raised to that index.
std::string WriteExponentialHistogramDataPoints(const pmetric::Metric& metric) {
  std::string out;
  for (auto [_, p] : metric.ExponentialHistogram().DataPoints().All()) {
    std::string value;
    AppendCountSumMinMax(value, p.Count(), p.HasSum(), p.Sum(), p.HasMin(), p.Min(), p.HasMax(), p.Max());
    // The natural logarithm of the bucket base 2^(2^-scale).
    const double factor = std::ldexp(M_LN2, -p.Scale());
    const auto negative = p.Negative();
    const auto neg_counts = negative.BucketCounts();
    // Negative buckets are stored by growing magnitude, so walking backwards lists the lowest
    // values first. The index has to be signed for the loop to end at -1, and an empty slice skips
    // it.
    for (int64_t k = neg_counts.Len() - 1; k >= 0; --k) {
      // The upper bound of a negative bucket is the edge nearer to zero, hence no +1 here. With
      // scale 0 and offset 0, k=1 gives -2 and k=0 gives -1.
      const double bound = -std::exp(static_cast<double>(k + negative.Offset()) * factor);
      value += " le" + text::FormatFloatG(bound) + "=" + std::to_string(neg_counts.At(k));
    }
    if (p.ZeroCount() != 0) value += " zero=" + std::to_string(p.ZeroCount());
    const auto positive = p.Positive();
    const auto pos_counts = positive.BucketCounts();
    for (int64_t k = 0; k < pos_counts.Len(); ++k) {
      // The +1 selects the upper edge. With scale 0 and offset -1, k=0 gives 1 and k=1 gives 2;
      // with scale 1 and offset 1, k=0 gives exp(2 * ln2 / 2) = 2.
      const double bound = std::exp(static_cast<double>(k + positive.Offset() + 1) * factor);
      value += " le" + text::FormatFloatG(bound) + "=" + std::to_string(pos_counts.At(k));
    }
    AppendPointLine(out, metric, p.Attributes(), value);
  }
  return out;
}

std::string WriteSummaryDataPoints(const pmetric::Metric& metric) {
  std::string out;
  for (auto [_, p] : metric.Summary().DataPoints().All()) {
    // The count and sum are unconditional here, and the sum has six fixed decimals (6 becomes
    // "6.000000"), unlike the quantiles below.
    std::string value = "count=" + std::to_string(p.Count()) + " sum=" + FormatFixed6(p.Sum());
    for (auto [_q, q] : p.QuantileValues().All()) {
      value += " q" + text::FormatFloatG(q.Quantile()) + "=" + text::FormatFloatG(q.Value());
    }
    AppendPointLine(out, metric, p.Attributes(), value);
  }
  return out;
}

Result<std::string> NormalMetricsMarshaler::MarshalMetrics(const pmetric::Metrics& md) const {
  std::string out;
  for (int64_t i = 0; i < md.ResourceMetrics().Len(); ++i) {
    auto rm = md.ResourceMetrics().At(i);
    AppendHeader(out, "ResourceMetrics", i, SchemaPart(rm.SchemaUrl()), rm.Resource().Attributes());
    for (int64_t j = 0; j < rm.ScopeMetrics().Len(); ++j) {
      auto sm = rm.ScopeMetrics().At(j);
      AppendHeader(out, "ScopeMetrics", j, ScopePart(sm.Scope(), sm.SchemaUrl()), sm.Scope().Attributes());
      for (auto [_, m] : sm.Metrics().All()) {
        switch (m.Type()) {
          case pmetric::MetricTypeGauge: out += WriteNumberDataPoints(m, m.Gauge().DataPoints()); break;
          case pmetric::MetricTypeSum: out += WriteNumberDataPoints(m, m.Sum().DataPoints()); break;
          case pmetric::MetricTypeHistogram: out += WriteHistogramDataPoints(m); break;
          case pmetric::MetricTypeExponentialHistogram: out += WriteExponentialHistogramDataPoints(m); break;
          case pmetric::MetricTypeSummary: out += WriteSummaryDataPoints(m); break;
          // A metric without a data type leaves no trace in the output, not even its name.
          default: break;
        }
      }
    }
  }
  return out;
}

Result<std::string> NormalProfilesMarshaler::MarshalProfiles(const pprofile::Profiles& pd) const {
  std::string out;
  // Profiles hold their attributes as indices into tables shared by the whole batch: an index
  // leads to an attribute entry, whose key is in turn an index into the string table.
  const auto dictionary = pd.Dictionary();
  const auto attribute_table = dictionary.AttributeTable();
  const auto string_table = dictionary.StringTable();
  for (int64_t i = 0; i < pd.ResourceProfiles().Len(); ++i) {
    auto rp = pd.ResourceProfiles().At(i);
    AppendHeader(out, "ResourceProfiles", i, SchemaPart(rp.SchemaUrl()), rp.Resource().Attributes());
    for (int64_t j = 0; j < rp.ScopeProfiles().Len(); ++j) {
      auto sp = rp.ScopeProfiles().At(j);
      AppendHeader(out, "ScopeProfiles", j, ScopePart(sp.Scope(), sp.SchemaUrl()), sp.Scope().Attributes());
      for (auto [_, profile] : sp.Profiles().All()) {
        out += profile.ProfileID().String();
        out += " samples=";
        out += std::to_string(profile.Samples().Len());
        const auto indices = profile.AttributeIndices();
        if (indices.Len() > 0) {
          std::vector<std::string> items;
          items.reserve(static_cast<size_t>(indices.Len()));
          for (int64_t k = 0; k < indices.Len(); ++k) {
            const int32_t index = indices.At(k);
            // The indices come from the data, so both ends are checked before the lookup. A bad
            // one turns into a placeholder naming it, and the rest of the line is still written.
            if (index < 0 || index >= attribute_table.Len()) {
              items.push_back("[Missing Dictionary AttributeTable Item #" + std::to_string(index) + "]");
              continue;
            }
            auto attr = attribute_table.At(index);
            const int32_t key_index = attr.KeyStrindex();
            // A bad key index replaces only the key; the value still follows, as in "[Missing
            // Dictionary Key String Item #99]=7".
            std::string item = key_index >= 0 && key_index < string_table.Len()
                                   ? std::string(string_table.At(key_index))
                                   : "[Missing Dictionary Key String Item #" + std::to_string(key_index) + "]";
            item += '=';
            item += attr.Value().AsString();
            items.push_back(std::move(item));
          }
          out += ' ';
          AppendJoined(out, items, " ");
        }
        out += '\n';
      }
    }
  }
  return out;
}

}  // namespace kes::debugexporter::normal
