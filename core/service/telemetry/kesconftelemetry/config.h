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
  std::optional<sdkconfig::IncludeExclude> Attributes;
  template <class V>
  void Visit(V& v) {
    v("attributes", Attributes, confmap::kOmitEmpty);
  }
};

struct ResourceConfigV030 {
  std::vector<sdkconfig::AttributeNameValue> Attributes;
  std::optional<std::string> AttributesList;
  std::optional<ResourceDetectors> Detectors;
  std::optional<std::string> SchemaURL;
  std::optional<sdkconfig::ExperimentalResourceDetection> Detection;
  // Every other key: a legacy inline attribute (text, or null to remove a default attribute).
  std::map<std::string, confmap::Value> Legacy;

  template <class V>
  void Visit(V& v) {
    v("attributes", Attributes, confmap::kOmitEmpty);
    v("attributes_list", AttributesList, confmap::kOmitEmpty);
    v("detectors", Detectors, confmap::kOmitEmpty);
    v("schema_url", SchemaURL, confmap::kOmitEmpty);
    v("detection/development", Detection, confmap::kOmitEmpty);
    v.Remain("legacy", Legacy);
  }
  Error Validate() const;
};

struct Config {
  LogsConfigV030 Logs;
  MetricsConfigV030 Metrics;
  TracesConfigV030 Traces;
  ResourceConfigV030 Resource;

  template <class V>
  void Visit(V& v) {
    v("logs", Logs);
    v("metrics", Metrics);
    v("traces", Traces, confmap::kOmitEmpty);
    v("resource", Resource, confmap::kOmitEmpty);
  }
  Error Validate() const;
};

// The defaults: logs at info in console encoding on standard error, sampled (10s, 10, 100);
// metrics at level normal offered by one pull reader at localhost:8888 without scope information,
// units or type suffixes; traces at level basic; the resource with the default schema address.
Config DefaultConfig();

}  // namespace kes::service::kesconftelemetry
