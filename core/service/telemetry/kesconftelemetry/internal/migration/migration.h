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
  bool Enabled = true;
  std::chrono::nanoseconds Tick = std::chrono::seconds(10);
  int64_t Initial = 10;
  int64_t Thereafter = 100;
  template <class V>
  void Visit(V& v) {
    v("enabled", Enabled);
    v("tick", Tick);
    v("initial", Initial);
    v("thereafter", Thereafter);
  }
};

struct LogsConfigV030 {
  LogLevel Level;
  bool Development = false;
  std::string Encoding = "console";
  bool DisableCaller = false;
  bool DisableStacktrace = false;
  std::optional<LogsSamplingConfig> Sampling;
  std::vector<std::string> OutputPaths;
  std::vector<std::string> ErrorOutputPaths;
  std::map<std::string, confmap::Value> InitialFields;
  std::vector<sdkconfig::LogRecordProcessor> Processors;
  bool DisableZapResource = false;
  // Set when the section was read in the 0.2.0 form; never read from or written to a tree.
  bool MigratedFromV02 = false;

  template <class V>
  void Visit(V& v) {
    v("level", Level);
    v("development", Development, confmap::kOmitEmpty);
    v("encoding", Encoding);
    v("disable_caller", DisableCaller, confmap::kOmitEmpty);
    v("disable_stacktrace", DisableStacktrace, confmap::kOmitEmpty);
    v("sampling", Sampling);
    v("output_paths", OutputPaths);
    v("error_output_paths", ErrorOutputPaths);
    v("initial_fields", InitialFields, confmap::kOmitEmpty);
    v("processors", Processors, confmap::kOmitEmpty);
    v("disable_zap_resource", DisableZapResource, confmap::kOmitEmpty);
  }
  Error Unmarshal(confmap::Conf& conf);
};

struct MetricsConfigV030 {
  configtelemetry::Level Level = configtelemetry::LevelNormal;
  std::vector<sdkconfig::MetricReader> Readers;
  // Absent: the level's default views apply. Present, even empty: exactly these views.
  std::optional<std::vector<sdkconfig::View>> Views;
  bool MigratedFromV02 = false;

  template <class V>
  void Visit(V& v) {
    v("level", Level);
    v("readers", Readers, confmap::kOmitEmpty);
    v("views", Views, confmap::kOmitEmpty);
  }
  Error Unmarshal(confmap::Conf& conf);
};

struct TracesConfigV030 {
  configtelemetry::Level Level = configtelemetry::LevelBasic;
  std::vector<std::string> Propagators;
  std::vector<sdkconfig::SpanProcessor> Processors;
  std::optional<sdkconfig::SpanLimits> Limits;
  std::optional<sdkconfig::Sampler> Sampler;
  bool MigratedFromV02 = false;

  template <class V>
  void Visit(V& v) {
    v("level", Level);
    v("propagators", Propagators, confmap::kOmitEmpty);
    v("processors", Processors, confmap::kOmitEmpty);
    v("limits", Limits, confmap::kOmitEmpty);
    v("sampler", Sampler, confmap::kOmitEmpty);
  }
  Error Unmarshal(confmap::Conf& conf);
  // Nothing but the basic level: the section is left out when written.
  bool IsZero() const {
    return Level == configtelemetry::LevelBasic && Propagators.empty() && Processors.empty() && !Limits && !Sampler;
  }
};

// "https://" or "http://" endpoints are kept; others get "http://" when insecure is set and true,
// "https://" otherwise.
std::string NormalizeEndpoint(const std::string& endpoint, std::optional<bool> insecure);

}  // namespace kes::service::kesconftelemetry::migration
