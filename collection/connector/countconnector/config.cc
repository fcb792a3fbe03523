/*
 * Supplies the count connector's default metrics, applies given settings over them and checks the
 * result. Unmarshal replaces whole maps in the Config it is called on, so a kind of data that is
 * not configured keeps the metrics already there. Validate builds the definitions from the
 * finished Config and keeps only the error, if there is one.
 */
#include "collection/connector/countconnector/config.h"

#include <utility>

#include "collection/connector/countconnector/definitions.h"

namespace kes::countconnector {

namespace {

std::map<std::string, MetricInfo> One(std::string name, std::string description) {
  std::map<std::string, MetricInfo> m;
  m[std::move(name)].Description = std::move(description);
  return m;
}

}  // namespace

Config DefaultConfig() {
  Config cfg;
  cfg.Spans = One("trace.span.count", "The number of spans observed.");
  cfg.SpanEvents = One("trace.span.event.count", "The number of span events observed.");
  cfg.Metrics = One("metric.count", "The number of metrics observed.");
  cfg.DataPoints = One("metric.datapoint.count", "The number of data points observed.");
  cfg.Logs = One("log.record.count", "The number of log records observed.");
  cfg.Profiles = One("profile.count", "The number of profiles observed.");
  return cfg;
}

Error Config::Unmarshal(confmap::Conf& conf) {
  // Decoded into a separate Config so that given metrics do not mix with those already in *this,
  // which also stays unchanged if decoding fails.
  Config given;
  if (Error err = conf.Unmarshal(given, confmap::WithIgnoreUnused())) return err;
  auto take = [&](std::string_view key, std::map<std::string, MetricInfo>& from,
                  std::map<std::string, MetricInfo>& to) {
    // Replaces, never merges: giving spans one metric named my.spans drops trace.span.count, while
    // an absent or empty spans section keeps it.
    if (conf.IsSet(key) && !from.empty()) to = std::move(from);
  };
  take("spans", given.Spans, Spans);
  take("spanevents", given.SpanEvents, SpanEvents);
  take("metrics", given.Metrics, Metrics);
  take("datapoints", given.DataPoints, DataPoints);
  take("logs", given.Logs, Logs);
  take("profiles", given.Profiles, Profiles);
  return Error();
}

Error Config::Validate() const {
  // Conditions are parsed as the connector will parse them, with a logger that writes nothing.
  const component::TelemetrySettings quiet;
  // Stops at the first builder that fails, so one error is reported at a time.
  for (auto build : {NewTracesDefinitions, NewMetricsDefinitions, NewLogsDefinitions, NewProfilesDefinitions}) {
    auto defs = build(*this, quiet);
    if (!defs.ok()) return defs.error();
  }
  return Error();
}

}  // namespace kes::countconnector
