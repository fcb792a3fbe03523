// The configuration of the OTLP/HTTP exporter: the HTTP client settings (keys at the top level,
// `endpoint` being the base URL), the sending queue, the retry settings, one full URL per signal
// that replaces the one made from `endpoint`, and the body encoding.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/config/confighttp/client.h"
#include "core/config/configoptional/optional.h"
#include "core/config/configretry/backoff.h"
#include "core/confmap/confmap.h"
#include "core/exporter/exporterhelper/exporterhelper.h"

namespace kes::otlphttpexporter {

// The body encoding: "proto" (OTLP protobuf) or "json" (OTLP JSON).
class EncodingType {
 public:
  EncodingType() = default;
  static const EncodingType& Proto();
  static const EncodingType& JSON();

  // "proto" and "json" exactly; anything else fails with "invalid encoding type: <text>".
  Error UnmarshalText(std::string_view text);
  std::string MarshalText() const { return value_; }

  const std::string& value() const { return value_; }
  friend bool operator==(const EncodingType&, const EncodingType&) = default;

 private:
  explicit EncodingType(std::string v) : value_(std::move(v)) {}
  std::string value_ = "proto";
};

struct Config {
  confighttp::ClientConfig ClientConfig;
  configoptional::Optional<exporterhelper::QueueBatchConfig> QueueConfig;
  configretry::BackOffConfig RetryConfig;
  std::string TracesEndpoint;
  std::string MetricsEndpoint;
  std::string LogsEndpoint;
  std::string ProfilesEndpoint;
  EncodingType Encoding;

  template <class V>
  void Visit(V& v) {
    v.Squash("clientconfig", ClientConfig);
    v("sending_queue", QueueConfig);
    v("retry_on_failure", RetryConfig);
    v("traces_endpoint", TracesEndpoint, confmap::kOmitEmpty);
    v("metrics_endpoint", MetricsEndpoint, confmap::kOmitEmpty);
    v("logs_endpoint", LogsEndpoint, confmap::kOmitEmpty);
    v("profiles_endpoint", ProfilesEndpoint, confmap::kOmitEmpty);
    v("encoding", Encoding);
  }

  // "at least one endpoint must be specified" when `endpoint` and every signal endpoint are empty.
  Error Validate() const;
};

}  // namespace kes::otlphttpexporter
