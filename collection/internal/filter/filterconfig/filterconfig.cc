/*
 * Checks whether a generic match section suits spans, logs or metrics, and turns a section that
 * suits metrics into metric match properties. Each validation first refuses fields that belong to
 * other signals and then demands at least one field it can use, returning the first broken rule.
 * The conversion runs the metric validation before it copies anything.
 */
#include "collection/internal/filter/filterconfig/filterconfig.h"

#include <fmt/format.h>

namespace kes::filter::filterconfig {

namespace {

// The set's order makes the text stable: "[SPAN_KIND_CLIENT SPAN_KIND_CONSUMER ...]". A length
// above 1 means that a name already follows the bracket, so no space is put before the first one.
std::string SpanKindsList() {
  std::string out = "[";
  for (const std::string& kind : StandardSpanKinds()) {
    if (out.size() > 1) out += ' ';
    out += kind;
  }
  out += ']';
  return out;
}

}  // namespace

const std::set<std::string, std::less<>>& StandardSpanKinds() {
  // Built once on the first call and kept for the life of the program, so the returned reference
  // stays valid. The set sorts the names, whatever order they are written in here.
  static const std::set<std::string, std::less<>> kinds = {
      "SPAN_KIND_INTERNAL", "SPAN_KIND_CLIENT", "SPAN_KIND_SERVER", "SPAN_KIND_CONSUMER", "SPAN_KIND_PRODUCER",
  };
  return kinds;
}

Error MatchProperties::ValidateForSpans() const {
  if (!LogBodies.empty()) return NewError("log_bodies should not be specified for trace spans");
  if (!LogSeverityTexts.empty()) return NewError("log_severity_texts should not be specified for trace spans");
  // Presence alone counts: a severity section with a minimum of 0 is refused too.
  if (LogSeverityNumber) return NewError("log_severity_number should not be specified for trace spans");
  if (!MetricNames.empty()) return NewError("metric_names should not be specified for trace spans");
  if (Services.empty() && SpanNames.empty() && Attributes.empty() && Libraries.empty() && Resources.empty() &&
      SpanKinds.empty()) {
    return NewError(
        "at least one of \"services\", \"span_names\", \"attributes\", \"libraries\", \"resources\" or "
        "\"span_kinds\" field must be specified");
  }
  // Under any other match type the names are not checked, since with regexp they are patterns and
  // need not be full kind names. The comparison is exact, so "span_kind_server" fails.
  if (!SpanKinds.empty() && Config.MatchType == filterset::kStrict) {
    const auto& standard = StandardSpanKinds();
    for (const std::string& kind : SpanKinds) {
      if (!standard.contains(kind)) {
        return Errorf("span_kinds string must match one of the standard span kinds when match_type=strict: {}",
                      SpanKindsList());
      }
    }
  }
  return Error();
}

Error MatchProperties::ValidateForLogs() const {
  if (!SpanNames.empty() || !Services.empty() || !SpanKinds.empty() || !MetricNames.empty()) {
    return NewError("services, span_names, span_kinds and metric_names are not valid for log records");
  }
  if (Attributes.empty() && Libraries.empty() && Resources.empty() && LogBodies.empty() && LogSeverityTexts.empty() &&
      !LogSeverityNumber) {
    return NewError(
        "at least one of \"attributes\", \"libraries\", \"resources\", \"log_bodies\", \"log_severity_texts\" or "
        "\"log_severity_number\" field must be specified");
  }
  return Error();
}

// Metric names and resources are the only criteria left for metrics; resources are also the only
// ones that all three signals accept.
Error MatchProperties::ValidateForMetrics() const {
  if (!LogBodies.empty() || !LogSeverityTexts.empty() || !SpanNames.empty() || !Services.empty() ||
      !SpanKinds.empty() || !Attributes.empty() || !Libraries.empty() || LogSeverityNumber) {
    return NewError(
        "\"span_names\", \"span_kinds\", \"log_bodies\", \"log_severity_texts\", \"log_severity_number\", "
        "\"services\", \"attributes\" and \"libraries\" are not valid for metrics");
  }
  if (MetricNames.empty() && Resources.empty()) {
    return NewError("at least one of \"metric_names\" or \"resources\" field must be specified");
  }
  return Error();
}

Result<std::optional<MetricMatchProperties>> CreateMetricMatchPropertiesFromDefault(
    const std::optional<MatchProperties>& properties) {
  // A successful result holding an empty optional, which callers can tell apart from an error.
  if (!properties) return std::optional<MetricMatchProperties>();
  if (Error err = properties->ValidateForMetrics()) return err;
  // Expressions stays empty because the generic section has no counterpart for it.
  MetricMatchProperties out;
  out.MatchType = properties->Config.MatchType;
  out.RegexpConfig = properties->Config.RegexpConfig;
  out.MetricNames = properties->MetricNames;
  out.ResourceAttributes = properties->Resources;
  return std::optional<MetricMatchProperties>(std::move(out));
}

}  // namespace kes::filter::filterconfig
