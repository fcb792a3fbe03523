// The count connector's configuration: six sections, each a map from an output metric name to
// what that metric counts.
//   spans, spanevents, metrics, datapoints, logs, profiles:
//     <metric name>:
//       description   the metric's description
//       conditions    KTL conditions in the section's context; an item counts when any is true
//                     (none: every item)
//       attributes    [{key, default_value}]: attributes that split the count (not under metrics)
// A section given with at least one metric replaces that section's default metric; sections not
// given (or given empty) keep theirs. Keys no field knows are ignored.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/confmap/confmap.h"

namespace kes::countconnector {

struct AttributeConfig {
  std::string Key;
  std::optional<confmap::Value> DefaultValue;

  template <class V>
  void Visit(V& v) {
    v("key", Key);
    v("default_value", DefaultValue);
  }
};

struct MetricInfo {
  std::string Description;
  std::vector<std::string> Conditions;
  std::vector<AttributeConfig> Attributes;

  template <class V>
  void Visit(V& v) {
    v("description", Description);
    v("conditions", Conditions);
    v("attributes", Attributes);
  }
};

struct Config {
  std::map<std::string, MetricInfo> Spans;
  std::map<std::string, MetricInfo> SpanEvents;
  std::map<std::string, MetricInfo> Metrics;
  std::map<std::string, MetricInfo> DataPoints;
  std::map<std::string, MetricInfo> Logs;
  std::map<std::string, MetricInfo> Profiles;

  template <class V>
  void Visit(V& v) {
    v("spans", Spans);
    v("spanevents", SpanEvents);
    v("metrics", Metrics);
    v("datapoints", DataPoints);
    v("logs", Logs);
    v("profiles", Profiles);
  }

  // Decodes over the defaults: a section replaces its default only when it holds a metric.
  Error Unmarshal(confmap::Conf& conf);
  // The first problem, sections in the order of Visit: a missing name ("<section>: metric name
  // missing"), a condition that does not parse ("<section> condition: metric \"<name>\": <cause>"),
  // attributes ("<section> attributes: metric \"<name>\": <cause>", "metrics attributes not
  // supported: metric \"<name>\"").
  Error Validate() const;
};

// The configuration with one default metric per section and no conditions or attributes.
Config DefaultConfig();

}  // namespace kes::countconnector
