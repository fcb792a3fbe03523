// The logs, metrics and traces sections of service::telemetry in the declarative configuration
// schema 0.3.0, extended by the collector's own keys. A section written in the older 0.2.0 form is
// still read: when it cannot be read in the 0.3.0 form it is read in the 0.2.0 form and converted,
// and MigratedFromV02 says so. Reading also gives every OTLP exporter endpoint a scheme, and pull
// readers with a Prometheus exporter the collector's defaults. Header values are secrets: they are
// always written as "[REDACTED]" (sdkconfig::HeaderValue).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/config/configtelemetry/level.h"
#include "core/confmap/confmap.h"
#include "core/log/core.h"
#include "core/internal/telemetrysdk/sdkconfig/config.h"

namespace kes::service::kesconftelemetry::migration {

// A logger level in its text form: "debug", "info", "warn", "error", "dpanic", "panic", "fatal".
class LogLevel {
 public:
  constexpr LogLevel() = default;
  constexpr explicit LogLevel(log::Level l) : l_(l) {}
  log::Level value() const { return l_; }
  std::string MarshalText() const;
  // Also the upper-case names; another text fails with `unrecognized level: "x"`.
  Error UnmarshalText(std::string_view text);
  friend bool operator==(LogLevel, LogLevel) = default;

 private:
  log::Level l_ = log::Level::kInfo;
};

struct LogsSamplingConfig {
  bool enabled = true;
  std::chrono::nanoseconds tick = std::chrono::seconds(10);
  int64_t initial = 10;
  int64_t thereafter = 100;
  template <class V>
  void Visit(V& v) {
    v("enabled", enabled);
    v("tick", tick);
    v("initial", initial);
    v("thereafter", thereafter);
  }
};

struct LogsConfigV030 {
  LogLevel level;
  bool development = false;
  std::string encoding = "console";
  bool disable_caller = false;
  bool disable_stacktrace = false;
  std::optional<LogsSamplingConfig> sampling;
  std::vector<std::string> output_paths;
  std::vector<std::string> error_output_paths;
  std::map<std::string, confmap::Value> initial_fields;
  std::vector<sdkconfig::LogRecordProcessor> processors;
  bool disable_zap_resource = false;
  // Set when the section was read in the 0.2.0 form; never read from or written to a tree.
  bool MigratedFromV02 = false;

  template <class V>
  void Visit(V& v) {
    v("level", level);
    v("development", development, confmap::kOmitEmpty);
    v("encoding", encoding);
    v("disable_caller", disable_caller, confmap::kOmitEmpty);
    v("disable_stacktrace", disable_stacktrace, confmap::kOmitEmpty);
    v("sampling", sampling);
    v("output_paths", output_paths);
    v("error_output_paths", error_output_paths);
    v("initial_fields", initial_fields, confmap::kOmitEmpty);
    v("processors", processors, confmap::kOmitEmpty);
    v("disable_zap_resource", disable_zap_resource, confmap::kOmitEmpty);
  }
  Error Unmarshal(confmap::Conf& conf);
};

struct MetricsConfigV030 {
  configtelemetry::Level level = configtelemetry::LevelNormal;
  std::vector<sdkconfig::MetricReader> readers;
  // Absent: the level's default views apply. Present, even empty: exactly these views.
  std::optional<std::vector<sdkconfig::View>> views;
  bool MigratedFromV02 = false;

  template <class V>
  void Visit(V& v) {
    v("level", level);
    v("readers", readers, confmap::kOmitEmpty);
    v("views", views, confmap::kOmitEmpty);
  }
  Error Unmarshal(confmap::Conf& conf);
};

struct TracesConfigV030 {
  configtelemetry::Level level = configtelemetry::LevelBasic;
  std::vector<std::string> propagators;
  std::vector<sdkconfig::SpanProcessor> processors;
  std::optional<sdkconfig::SpanLimits> limits;
  std::optional<sdkconfig::Sampler> sampler;
  bool MigratedFromV02 = false;

  template <class V>
  void Visit(V& v) {
    v("level", level);
    v("propagators", propagators, confmap::kOmitEmpty);
    v("processors", processors, confmap::kOmitEmpty);
    v("limits", limits, confmap::kOmitEmpty);
    v("sampler", sampler, confmap::kOmitEmpty);
  }
  Error Unmarshal(confmap::Conf& conf);
  // Nothing but the basic level: the section is left out when written.
  bool IsZero() const {
    return level == configtelemetry::LevelBasic && propagators.empty() && processors.empty() && !limits && !sampler;
  }
};

// "https://" or "http://" endpoints are kept; others get "http://" when insecure is set and true,
// "https://" otherwise.
std::string NormalizeEndpoint(const std::string& endpoint, std::optional<bool> insecure);

}  // namespace kes::service::kesconftelemetry::migration
