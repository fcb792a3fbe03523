// The detailed text format of the debug exporter: a whole batch field by field, one field per
// line, with numbered entries and indented sub-entries. The renderers keep no state and only read
// the data; each call builds its text in a DataBuffer of its own.
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/pcommon/value.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::debugexporter::otlptext {

class TextLogsMarshaler final : public plog::Marshaler {
 public:
  Result<std::string> MarshalLogs(const plog::Logs& ld) const override;
};

class TextMetricsMarshaler final : public pmetric::Marshaler {
 public:
  Result<std::string> MarshalMetrics(const pmetric::Metrics& md) const override;
};

class TextTracesMarshaler final : public ptrace::Marshaler {
 public:
  Result<std::string> MarshalTraces(const ptrace::Traces& td) const override;
};

class TextProfilesMarshaler final : public pprofile::Marshaler {
 public:
  Result<std::string> MarshalProfiles(const pprofile::Profiles& pd) const override;
};

// "<kind>(<text form>)": Str(abc), Int(3), Empty().
std::string ValueToString(const pcommon::Value& v);

// Named entries of a printed block with their typed value texts, in order.
using Entries = std::vector<std::pair<std::string, std::string>>;

// The entries of the dictionary's attribute table: for each entry in table order, "Key" (the key's
// string index), "Value" (the text form of the value) and "unit" (the unit's string index).
Entries KeyValueAndUnitsToMap(const pprofile::KeyValueAndUnitSlice& table);
// The entries of the dictionary's link table: for each link in table order, "Trace ID" and
// "Span ID" in lower-case hexadecimal.
Entries LinkTableToMap(const pprofile::LinkSlice& table);

// The text built so far, one line per LogEntry; every line ends with a line feed.
class DataBuffer {
 public:
  template <typename... Args>
  void LogEntry(fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(buf_), format, std::forward<Args>(args)...);
    buf_ += '\n';
  }

  // Nothing for an empty map; otherwise "<header>:" and one "<prefix> <key>: <typed value>" line
  // per attribute, the prefix being the text before a "->" in the header followed by "     ->".
  void LogAttributes(std::string_view header, const pcommon::Map& attributes);
  // The same block with indent spaces in front of the header line and of the entries' arrow.
  void LogAttributesWithIndentation(std::string_view header, const pcommon::Map& attributes, int indent);
  void LogAttributesWithIndentation(std::string_view header, const Entries& entries, int indent);
  void LogEntityRefs(const pcommon::Resource& resource);
  void LogInstrumentationScope(const pcommon::InstrumentationScope& scope);
  void LogMetricDescriptor(const pmetric::Metric& metric);
  void LogMetricDataPoints(const pmetric::Metric& metric);
  void LogNumberDataPoints(const pmetric::NumberDataPointSlice& points);
  void LogHistogramDataPoints(const pmetric::Histogram& histogram);
  void LogExponentialHistogramDataPoints(const pmetric::ExponentialHistogram& histogram);
  void LogDoubleSummaryDataPoints(const pmetric::Summary& summary);
  void LogEvents(std::string_view header, const ptrace::SpanEventSlice& events);
  void LogLinks(std::string_view header, const ptrace::SpanLinkSlice& links);
  void LogExemplars(std::string_view header, const pmetric::ExemplarSlice& exemplars);
  void LogProfileSamples(const pprofile::SampleSlice& samples, const pprofile::ProfilesDictionary& dictionary);
  void LogProfileMappings(const pprofile::ProfilesDictionary& dictionary);
  void LogProfileLocations(const pprofile::LocationSlice& locations);
  void LogProfileFunctions(const pprofile::FunctionSlice& functions);
  void LogStringTable(const pcommon::StringSlice& strings);

  std::string& str() { return buf_; }

 private:
  // The resource, its schema URL, attributes and entity references.
  void LogResource(std::string_view title, int64_t index, std::string_view schema_url,
                   const pcommon::Resource& resource);
  void LogScope(std::string_view title, int64_t index, std::string_view schema_url,
                const pcommon::InstrumentationScope& scope);

  friend class TextLogsMarshaler;
  friend class TextMetricsMarshaler;
  friend class TextTracesMarshaler;
  friend class TextProfilesMarshaler;

  std::string buf_;
};

}  // namespace kes::debugexporter::otlptext
