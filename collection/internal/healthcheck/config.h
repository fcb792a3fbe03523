// The configuration of the health check: the legacy keys (one HTTP endpoint answering pipeline
// readiness) and the component-status keys (HTTP and gRPC services over the aggregated status).
// The "http", "grpc" and "component_health" sections exist exactly when they are written, even
// empty, and then start from the defaults below.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/base/error.h"
#include "core/config/configgrpc/configgrpc.h"
#include "core/config/confighttp/server.h"
#include "core/config/configoptional/optional.h"
#include "core/confmap/confmap.h"

namespace kes::healthcheck {

struct ResponseBodyConfig {
  std::string Healthy;
  std::string Unhealthy;

  template <class V>
  void Visit(V& v) {
    v("healthy", Healthy);
    v("unhealthy", Unhealthy);
  }
};

// Accepted and kept; nothing depends on it.
struct CheckCollectorPipelineConfig {
  bool Enabled = false;
  std::string Interval = "5m";
  int64_t ExporterFailureThreshold = 5;

  template <class V>
  void Visit(V& v) {
    v("enabled", Enabled);
    v("interval", Interval);
    v("exporter_failure_threshold", ExporterFailureThreshold);
  }
};

struct LegacyConfig {
  confighttp::ServerConfig ServerConfig;
  std::string Path = "/";
  configoptional::Optional<ResponseBodyConfig> ResponseBody;
  CheckCollectorPipelineConfig CheckCollectorPipeline;
  bool UseV2 = false;

  template <class V>
  void Visit(V& v) {
    v.Squash("serverconfig", ServerConfig);
    v("path", Path);
    v("response_body", ResponseBody);
    v("check_collector_pipeline", CheckCollectorPipeline);
    v("use_v2", UseV2);
  }
};

struct PathConfig {
  bool Enabled = false;
  std::string Path;
  bool IncludeAttributes = false;

  template <class V>
  void Visit(V& v) {
    v("enabled", Enabled);
    v("path", Path);
    v("include_attributes", IncludeAttributes);
  }
};

// The HTTP service.
struct HTTPConfig {
  confighttp::ServerConfig ServerConfig;
  PathConfig Config;
  PathConfig Status;

  template <class V>
  void Visit(V& v) {
    v.Squash("serverconfig", ServerConfig);
    v("config", Config);
    v("status", Status);
  }
};

// The gRPC health service.
struct GRPCConfig {
  configgrpc::ServerConfig ServerConfig;

  template <class V>
  void Visit(V& v) {
    v.Squash("serverconfig", ServerConfig);
  }
};

struct ComponentHealthConfig {
  bool IncludePermanent = false;
  bool IncludeRecoverable = false;
  std::chrono::nanoseconds RecoveryDuration{};

  template <class V>
  void Visit(V& v) {
    v("include_permanent_errors", IncludePermanent);
    v("include_recoverable_errors", IncludeRecoverable);
    v("recovery_duration", RecoveryDuration);
  }
  bool Enabled() const { return IncludePermanent || IncludeRecoverable; }
  // When a recoverable error of event_time stops counting as healthy: event_time +
  // recovery_duration. The HTTP answers, Check and Watch all use this one rule: unhealthy from
  // that moment on (at once with a duration of 0).
  std::chrono::system_clock::time_point RecoveryDeadline(std::chrono::system_clock::time_point event_time) const {
    return event_time + std::chrono::duration_cast<std::chrono::system_clock::duration>(RecoveryDuration);
  }
  // Whether a recoverable error of event_time makes its node unhealthy at now.
  bool RecoveryElapsed(std::chrono::system_clock::time_point event_time, std::chrono::system_clock::time_point now) const {
    return IncludeRecoverable && now >= RecoveryDeadline(event_time);
  }
};

struct Config {
  LegacyConfig Legacy;
  configoptional::Optional<GRPCConfig> GRPC;
  configoptional::Optional<HTTPConfig> HTTP;
  configoptional::Optional<ComponentHealthConfig> ComponentHealth;

  template <class V>
  void Visit(V& v) {
    v.Squash("legacyconfig", Legacy);
    v("grpc", GRPC);
    v("http", HTTP);
    v("component_health", ComponentHealth);
  }

  // With use_v2 the component-status checks, else the legacy ones; the first failure.
  Error Validate() const;
};

// Legacy endpoint localhost:13133, no read-header, write or idle timeouts, keep-alives off.
confighttp::ServerConfig NewDefaultLegacyServerConfig();
// localhost:13133, no read-header, write or idle timeouts, keep-alives on; "/status" enabled,
// "/config" disabled.
HTTPConfig NewDefaultHTTPConfig();
// localhost:13132, keepalive sections present with zero values.
GRPCConfig NewDefaultGRPCConfig();
// The defaults: legacy settings, the three sections absent (prepared with their defaults).
Config NewDefaultConfig();

}  // namespace kes::healthcheck
