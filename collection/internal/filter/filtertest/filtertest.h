// Test-only fixtures for the legacy match configuration: a few spans, log records and metrics, and
// one table per signal of include/exclude sections with the items each skips. The legacy skip
// expressions (filterspan, filterlog, filtermetric) and the legacy-to-KTL bridge (filterktl) run
// the same tables, so the two agree item by item.
//
// The tables keep to what both forms express alike: one library entry per section (the bridge
// joins several names with "or"), attribute values given under "strict" as text, integer, float or
// boolean, regexp attribute patterns over text attributes only, and no pattern that would match
// the text a span without service name is matched with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/internal/filter/expr/expr.h"
#include "collection/internal/filter/filterconfig/filterconfig.h"
#include "collection/pkg/ktl/contexts/ktllog/ktllog.h"
#include "collection/pkg/ktl/contexts/ktlmetric/ktlmetric.h"
#include "collection/pkg/ktl/contexts/ktlspan/ktlspan.h"
#include "core/base/result.h"
#include "core/confmap/confmap.h"
#include "core/confmap/yaml.h"
#include "core/pdata/pcommon/value.h"
#include "core/pdata/plog/enums.h"
#include "core/pdata/ptrace/enums.h"

namespace kes::filter::filtertest {

// Switches a feature gate of the global registry for the life of the object, then back.
class ScopedGate {
 public:
  ScopedGate(std::string id, bool enabled);
  ~ScopedGate();
  ScopedGate(const ScopedGate&) = delete;
  ScopedGate& operator=(const ScopedGate&) = delete;

 private:
  std::string id_;
  bool was_ = false;
};

// Decodes a YAML text into a configuration record.
template <class T>
Result<T> DecodeYAML(std::string_view yaml) {
  T out{};
  Result<confmap::Value> v = confmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  confmap::Conf conf = confmap::Conf::NewFromStringMap(*v);
  if (Error err = conf.Unmarshal(out)) return err;
  return out;
}

// The include and exclude sections of metrics, as components that filter metrics hold them.
struct MetricMatchConfig {
  std::optional<filterconfig::MetricMatchProperties> Include;
  std::optional<filterconfig::MetricMatchProperties> Exclude;

  template <class V>
  void Visit(V& v) {
    v("include", Include);
    v("exclude", Exclude);
  }
};

struct SpanItem {
  std::string label;
  std::string name;
  ptrace::SpanKind kind = ptrace::SpanKindUnspecified;
  pcommon::RawMap attributes;
  pcommon::RawMap resource;
  std::string scope_name;
  std::string scope_version;
};

struct LogItem {
  std::string label;
  pcommon::RawValue body;
  std::string severity_text;
  plog::SeverityNumber severity_number = plog::SeverityNumberUnspecified;
  pcommon::RawMap attributes;
  pcommon::RawMap resource;
  std::string scope_name;
  std::string scope_version;
};

struct MetricItem {
  std::string label;
  std::string name;
  pcommon::RawMap resource;
};

// A configuration (YAML of a MatchConfig, or of a MetricMatchConfig for metrics) and the labels
// of the items it skips, in item order.
struct SkipCase {
  std::string name;
  std::string yaml;
  std::vector<std::string> skipped;
  // Where the bridge skips other items today: what it skips and why. Each one is a fault of the
  // bridge to mend; the legacy matchers give `skipped`.
  std::optional<std::vector<std::string>> bridge_skipped = std::nullopt;
  std::string bridge_difference = "";
};

const std::vector<SpanItem>& SpanItems();
const std::vector<LogItem>& LogItems();
const std::vector<MetricItem>& MetricItems();

const std::vector<SkipCase>& SpanSkipCases();
const std::vector<SkipCase>& LogSkipCases();
const std::vector<SkipCase>& MetricSkipCases();

// The labels of the items for which the expression is true, in item order; an absent expression
// skips nothing. The first evaluation error is returned.
Result<std::vector<std::string>> SkippedSpans(const expr::BoolExprPtr<ktlspan::TransformContext>& e);
Result<std::vector<std::string>> SkippedLogs(const expr::BoolExprPtr<ktllog::TransformContext>& e);
Result<std::vector<std::string>> SkippedMetrics(const expr::BoolExprPtr<ktlmetric::TransformContext>& e);

// One item evaluated on its own.
Result<bool> EvalSpan(const expr::BoolExprPtr<ktlspan::TransformContext>& e, const SpanItem& item);
Result<bool> EvalLog(const expr::BoolExprPtr<ktllog::TransformContext>& e, const LogItem& item);
Result<bool> EvalMetric(const expr::BoolExprPtr<ktlmetric::TransformContext>& e, const MetricItem& item);

}  // namespace kes::filter::filtertest
