/*
 * Parses the configured sections into the per-metric definitions that Counter later walks. Each
 * public function hands Make the fill function of its signal; that one calls Section once per
 * section of the signal, and Fill stores the result in the matching field of Definitions. Section
 * in turn calls Attribute for each configured attribute. The first error ends the whole call and
 * comes back as the result, so a caller gets either all sections of its signal or none.
 */
#include "collection/connector/countconnector/definitions.h"

#include <utility>

#include "collection/internal/filter/filtermatcher/filtermatcher.h"
#include "core/base/text.h"

namespace kes::countconnector {

namespace {

using namespace filter::filterktl;  // NOLINT: the context names of this file

// The shape shared by the NewBoolExprFor... functions. Passing them as pointers lets one Section
// template serve every context type.
template <class K>
using Builder = Result<filter::expr::BoolExprPtr<K>> (*)(const std::vector<std::string>&, const FunctionTable<K>&,
                                                         const ktl::ErrorMode&, const component::TelemetrySettings&);

// Without a default, Value stays nullopt, and Counter then skips an item for which no value of the
// attribute is found.
Result<collection::pdatautil::Dimension> Attribute(const AttributeConfig& a) {
  if (a.Key.empty()) return NewError("attribute key missing");
  collection::pdatautil::Dimension d{a.Key, std::nullopt};
  if (a.DefaultValue.has_value()) {
    auto v = pcommon::NewValueEmpty();
    // FromRaw can refuse the configured value; the attribute's key goes into the message because
    // Section adds only the label and the metric name.
    if (Error err = v.FromRaw(filter::filtermatcher::ToRawValue(*a.DefaultValue))) {
      return WithCause("invalid default value specified for attribute " + a.Key, err);
    }
    d.Value = std::move(v);
  }
  return d;
}

// One section's entries; label is the section's key ("spans", ...). Attributes are refused where
// the section counts metrics.
template <class K>
Result<MetricDefs<K>> Section(const std::map<std::string, MetricInfo>& section, std::string_view label,
                              Builder<K> build, FunctionTable<K> (*functions)(),
                              const component::TelemetrySettings& set, bool attributes_allowed = true) {
  // The section is an ordered map, so entries are checked in name order: with faults in metrics
  // "a" and "b", the error is the one of "a".
  MetricDefs<K> out;
  for (const auto& [name, info] : section) {
    if (name.empty()) return NewError(std::string(label) + ": metric name missing");
    MetricDef<K> def;
    def.desc = info.Description;
    // With no conditions the pointer stays null, which Counter::Update takes as a match for every
    // item.
    if (!info.Conditions.empty()) {
      // Under Propagate an evaluation error reaches Counter::Update as an error, where it is
      // joined to the others and the item is left out of that metric.
      auto cond = build(info.Conditions, functions(), ktl::ErrorMode::Propagate(), set);
      if (!cond.ok()) {
        return WithCause(std::string(label) + " condition: metric " + text::Quote(name) + ": " + cond.error().Message(),
                         cond.error());
      }
      def.condition = std::move(*cond);
    }
    // An entry without attributes passes in either case; only a non-empty list is refused.
    if (!attributes_allowed) {
      if (!info.Attributes.empty()) return NewError("metrics attributes not supported: metric " + text::Quote(name));
    } else {
      for (const auto& a : info.Attributes) {
        auto dim = Attribute(a);
        if (!dim.ok()) {
          return WithCause(
              std::string(label) + " attributes: metric " + text::Quote(name) + ": " + dim.error().Message(),
              dim.error());
        }
        // The number of dimensions matters later: Counter::Update compares it with the number of
        // values found and counts the item only when none is missing.
        def.attrs.push_back(std::move(*dim));
      }
    }
    out.emplace(name, std::move(def));
  }
  return out;
}

// Moves a parsed section into its field, or hands back the error and leaves the field as it was.
// The result is taken by value so that its map can be moved out.
template <class K, class T>
Error Fill(Result<MetricDefs<K>> r, T& into) {
  if (!r.ok()) return r.error();
  into = std::move(*r);
  return Error();
}

// Spans are parsed before span events, so a fault in the first section hides one in the second.
Error Spans(const Config& c, const component::TelemetrySettings& s, Definitions& d) {
  if (Error err =
          Fill(Section<SpanContext>(c.Spans, "spans", NewBoolExprForSpanWithPathContextNames, StandardSpanFuncs, s),
               d.spans)) {
    return err;
  }
  return Fill(Section<SpanEventContext>(c.SpanEvents, "spanevents", NewBoolExprForSpanEventWithPathContextNames,
                                        StandardSpanEventFuncs, s),
              d.span_events);
}

// The false argument refuses attributes for the metrics section; data points keep the default and
// may have them.
Error Metrics(const Config& c, const component::TelemetrySettings& s, Definitions& d) {
  if (Error err = Fill(Section<MetricContext>(c.Metrics, "metrics", NewBoolExprForMetricWithPathContextNames,
                                              StandardMetricFuncs, s, false),
                       d.metrics)) {
    return err;
  }
  return Fill(Section<DataPointContext>(c.DataPoints, "datapoints", NewBoolExprForDataPointWithPathContextNames,
                                        StandardDataPointFuncs, s),
              d.data_points);
}

Error Logs(const Config& c, const component::TelemetrySettings& s, Definitions& d) {
  return Fill(Section<LogContext>(c.Logs, "logs", NewBoolExprForLogWithPathContextNames, StandardLogFuncs, s), d.logs);
}

Error Profiles(const Config& c, const component::TelemetrySettings& s, Definitions& d) {
  return Fill(Section<ProfileContext>(c.Profiles, "profiles", NewBoolExprForProfileWithPathContextNames,
                                      StandardProfileFuncs, s),
              d.profiles);
}

// The local Definitions is dropped on failure, so nothing half filled gets out. On success the
// fields of the other signals are simply empty maps.
Result<Definitions> Make(Error (*fill)(const Config&, const component::TelemetrySettings&, Definitions&),
                         const Config& cfg, const component::TelemetrySettings& set) {
  Definitions d;
  if (Error err = fill(cfg, set, d)) return err;
  return d;
}

}  // namespace

Result<Definitions> NewTracesDefinitions(const Config& cfg, const component::TelemetrySettings& set) {
  return Make(Spans, cfg, set);
}
Result<Definitions> NewMetricsDefinitions(const Config& cfg, const component::TelemetrySettings& set) {
  return Make(Metrics, cfg, set);
}
Result<Definitions> NewLogsDefinitions(const Config& cfg, const component::TelemetrySettings& set) {
  return Make(Logs, cfg, set);
}
Result<Definitions> NewProfilesDefinitions(const Config& cfg, const component::TelemetrySettings& set) {
  return Make(Profiles, cfg, set);
}

}  // namespace kes::countconnector
