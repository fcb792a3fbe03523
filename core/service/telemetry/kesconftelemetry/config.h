// The service::telemetry section: the collector's own logs, metrics, traces and resource.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/confmap/confmap.h"
#include "core/internal/telemetrysdk/sdkconfig/config.h"
#include "core/service/telemetry/kesconftelemetry/internal/migration/migration.h"

namespace kes::service::kesconftelemetry {

using migration::LogsConfigV030;
using migration::LogsSamplingConfig;
using migration::MetricsConfigV030;
using migration::TracesConfigV030;

// The schema address of the semantic conventions the collector's resource follows.
inline constexpr std::string_view kDefaultSchemaURL = "https://kescol.dev/schemas/semconv/1.40.0";
// Where the declarative configuration format is documented (named by the deprecation warnings).
inline constexpr std::string_view kDeclarativeConfigURL = "https://kescol.dev/docs/telemetry/declarative-configuration";

// Accepted and without effect.
struct ResourceDetectors {
  std::optional<sdkconfig::IncludeExclude> attributes;
  template <class V>
  void Visit(V& v) {
    v("attributes", attributes, confmap::kOmitEmpty);
  }
};

struct ResourceConfigV030 {
  std::vector<sdkconfig::AttributeNameValue> attributes;
  std::optional<std::string> attributes_list;
  std::optional<ResourceDetectors> detectors;
  std::optional<std::string> schema_url;
  std::optional<sdkconfig::ExperimentalResourceDetection> detection;
  // Every other key: a legacy inline attribute (text, or null to remove a default attribute).
  std::map<std::string, confmap::Value> legacy;

  template <class V>
  void Visit(V& v) {
    v("attributes", attributes, confmap::kOmitEmpty);
    v("attributes_list", attributes_list, confmap::kOmitEmpty);
    v("detectors", detectors, confmap::kOmitEmpty);
    v("schema_url", schema_url, confmap::kOmitEmpty);
    v("detection/development", detection, confmap::kOmitEmpty);
    v.Remain("legacy", legacy);
  }
  Error Validate() const;
};

struct Config {
  LogsConfigV030 logs;
  MetricsConfigV030 metrics;
  TracesConfigV030 traces;
  ResourceConfigV030 resource;

  template <class V>
  void Visit(V& v) {
    v("logs", logs);
    v("metrics", metrics);
    v("traces", traces, confmap::kOmitEmpty);
    v("resource", resource, confmap::kOmitEmpty);
  }
  Error Validate() const;
};

// The defaults: logs at info in console encoding on standard error, sampled (10s, 10, 100);
// metrics at level normal offered by one pull reader at localhost:8888 without scope information,
// units or type suffixes; traces at level basic; the resource with the default schema address.
Config DefaultConfig();

}  // namespace kes::service::kesconftelemetry
