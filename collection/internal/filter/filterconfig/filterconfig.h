// The legacy match configuration: include/exclude sections of names, severities, attribute values
// and library names, the members each signal accepts, and the conversion of generic match
// properties into metric match properties. Plain values filled by the configuration decoder and
// only read afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collection/internal/filter/filterset/filterset.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/confmap/confmap.h"

namespace kes::filter::filterconfig {

// One attribute to match: the key, and the value (any configuration value). A null value means
// that only the presence of the key is tested.
struct Attribute {
  std::string Key;
  confmap::Value Value;

  template <class V>
  void Visit(V& v) {
    v("key", Key);
    v("value", Value);
  }
};

// An instrumentation scope to match. An absent version matches any version; a given one is
// compared like the name, by the section's match type.
struct InstrumentationLibrary {
  std::string Name;
  std::optional<std::string> Version;

  template <class V>
  void Visit(V& v) {
    v("name", Name);
    v("version", Version);
  }
};

// The lowest log severity to match.
struct LogSeverityNumberMatchProperties {
  // A log severity number (plog::SeverityNumber, 0 to 24), written as an integer.
  int32_t Min = 0;
  // Whether a record whose severity number is unspecified (0) matches.
  bool MatchUndefined = false;

  template <class V>
  void Visit(V& v) {
    v("min", Min);
    v("match_undefined", MatchUndefined);
  }
};

// The properties of one match section (include or exclude). A list counts when it is non-empty.
struct MatchProperties {
  // "match_type" and "regexp": how every text and attribute value below is compared.
  filterset::Config Config;
  // Service names (the resource attribute "service.name").
  std::vector<std::string> Services;
  std::vector<std::string> SpanNames;
  std::vector<std::string> LogBodies;
  std::vector<std::string> LogSeverityTexts;
  std::optional<LogSeverityNumberMatchProperties> LogSeverityNumber;
  std::vector<std::string> MetricNames;
  // Attributes of the span or log record.
  std::vector<Attribute> Attributes;
  // Resource attributes.
  std::vector<Attribute> Resources;
  std::vector<InstrumentationLibrary> Libraries;
  // Span kind names such as "SPAN_KIND_SERVER".
  std::vector<std::string> SpanKinds;

  template <class V>
  void Visit(V& v) {
    v.Squash("config", Config);
    v("services", Services);
    v("span_names", SpanNames);
    v("log_bodies", LogBodies);
    v("log_severity_texts", LogSeverityTexts);
    v("log_severity_number", LogSeverityNumber);
    v("metric_names", MetricNames);
    v("attributes", Attributes);
    v("resources", Resources);
    v("libraries", Libraries);
    v("span_kinds", SpanKinds);
  }

  // The first rule broken for spans, logs or metrics; nothing when the section suits the signal.
  // The match type is not checked here: an unknown one fails when a matcher is built.
  [[nodiscard]] Error ValidateForSpans() const;
  [[nodiscard]] Error ValidateForLogs() const;
  [[nodiscard]] Error ValidateForMetrics() const;
};

// The include and exclude sections: items must match include, if given, and must not match
// exclude, if given.
struct MatchConfig {
  std::optional<MatchProperties> Include;
  std::optional<MatchProperties> Exclude;

  template <class V>
  void Visit(V& v) {
    v("include", Include);
    v("exclude", Exclude);
  }
};

// "strict" or "regexp" (compare metric_names as a filter set does) or "expr" (evaluate
// expressions).
using MetricMatchType = std::string;

inline constexpr std::string_view kMetricStrict = "strict";
inline constexpr std::string_view kMetricRegexp = "regexp";
inline constexpr std::string_view kMetricExpr = "expr";

// The properties of one metric match section.
struct MetricMatchProperties {
  filterconfig::MetricMatchType MatchType;
  std::optional<filterset::regexp::Config> RegexpConfig;
  // Metric names, for "strict" and "regexp".
  std::vector<std::string> MetricNames;
  // Expressions, for "expr".
  std::vector<std::string> Expressions;
  // Resource attributes, applied by the component that owns the section.
  std::vector<Attribute> ResourceAttributes;

  template <class V>
  void Visit(V& v) {
    v("match_type", MatchType);
    v("regexp", RegexpConfig);
    v("metric_names", MetricNames);
    v("expressions", Expressions);
    v("resource_attributes", ResourceAttributes);
  }
};

// The standard span kind names ("SPAN_KIND_UNSPECIFIED" is not one), in ascending byte order.
const std::set<std::string, std::less<>>& StandardSpanKinds();

// Metric match properties with the same match type, cache settings and metric names, and the
// resources as resource attributes; nothing for absent properties; the ValidateForMetrics failure
// as it is.
[[nodiscard]] Result<std::optional<MetricMatchProperties>> CreateMetricMatchPropertiesFromDefault(
    const std::optional<MatchProperties>& properties);

}  // namespace kes::filter::filterconfig
