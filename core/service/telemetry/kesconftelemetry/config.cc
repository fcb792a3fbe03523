#include "core/service/telemetry/kesconftelemetry/config.h"

#include "core/base/text.h"

namespace kes::service::kesconftelemetry {

Error ResourceConfigV030::Validate() const {
  if (attributes_list) return NewError("resource::attributes_list is not currently supported, please use resource::attributes");
  for (const auto& [name, value] : legacy) {
    if (!value.IsNull() && !value.IsString() && !(value.IsExpanded() && value.AsExpanded().value.IsString())) {
      return Errorf("legacy resource attribute {} must be string or null", text::Quote(name));
    }
  }
  if (!attributes.empty() && !legacy.empty()) {
    return NewError("resource::attributes cannot be used together with legacy inline resource attributes");
  }
  return Error();
}

Error Config::Validate() const {
  if (metrics.level != configtelemetry::LevelNone && metrics.readers.empty()) {
    return NewError("collector telemetry metrics reader should exist when metric level is not none");
  }
  if (metrics.views && metrics.level != configtelemetry::LevelDetailed) {
    return NewError(
        "service::telemetry::metrics::views can only be set when service::telemetry::metrics::level is detailed");
  }
  return Error();
}

Config DefaultConfig() {
  Config c;
  c.logs.level = migration::LogLevel(log::Level::kInfo);
  c.logs.encoding = "console";
  c.logs.sampling = LogsSamplingConfig{};
  c.logs.output_paths = {"stderr"};
  c.logs.error_output_paths = {"stderr"};
  c.metrics.level = configtelemetry::LevelNormal;
  sdkconfig::Prometheus prom;
  prom.host = "localhost";
  prom.port = 8888;
  prom.without_scope_info = true;
  prom.without_units = true;
  prom.without_type_suffix = true;
  sdkconfig::MetricReader reader;
  reader.pull.emplace();
  reader.pull->exporter.prometheus = std::move(prom);
  c.metrics.readers = {std::move(reader)};
  c.traces.level = configtelemetry::LevelBasic;
  c.resource.schema_url = std::string(kDefaultSchemaURL);
  return c;
}

}  // namespace kes::service::kesconftelemetry
