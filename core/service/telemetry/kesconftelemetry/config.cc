/*
 * Builds the default telemetry settings and checks settings after they are read. DefaultConfig
 * supplies the values a section is decoded over, and the two Validate methods then reject
 * combinations that decode well but cannot be used together. Each check returns at once, so only
 * the first problem in a section is reported.
 */
#include "core/service/telemetry/kesconftelemetry/config.h"

#include "core/base/text.h"

namespace kes::service::kesconftelemetry {

Error ResourceConfigV030::Validate() const {
  if (AttributesList) return NewError("resource::attributes_list is not currently supported, please use resource::attributes");
  for (const auto& [name, value] : Legacy) {
    // Text that came from an expansion is held in a wrapper, so the wrapped value is checked as
    // well; a number such as port: 1 fails.
    if (!value.IsNull() && !value.IsString() && !(value.IsExpanded() && value.AsExpanded().value.IsString())) {
      return Errorf("legacy resource attribute {} must be string or null", text::Quote(name));
    }
  }
  if (!Attributes.empty() && !Legacy.empty()) {
    return NewError("resource::attributes cannot be used together with legacy inline resource attributes");
  }
  return Error();
}

Error Config::Validate() const {
  if (Metrics.Level != configtelemetry::LevelNone && Metrics.Readers.empty()) {
    return NewError("collector telemetry metrics reader should exist when metric level is not none");
  }
  // Tests presence, not content: views: [] at level normal fails too.
  if (Metrics.Views && Metrics.Level != configtelemetry::LevelDetailed) {
    return NewError(
        "service::telemetry::metrics::views can only be set when service::telemetry::metrics::level is detailed");
  }
  return Error();
}

Config DefaultConfig() {
  Config c;
  c.Logs.Level = migration::LogLevel(log::Level::kInfo);
  c.Logs.Encoding = "console";
  // The type's own defaults switch sampling on; left unset, the optional would mean no sampling
  // settings at all.
  c.Logs.Sampling = LogsSamplingConfig{};
  c.Logs.OutputPaths = {"stderr"};
  c.Logs.ErrorOutputPaths = {"stderr"};
  c.Metrics.Level = configtelemetry::LevelNormal;
  sdkconfig::Prometheus prom;
  prom.Host = "localhost";
  prom.Port = 8888;
  prom.WithoutScopeInfo = true;
  prom.WithoutUnits = true;
  prom.WithoutTypeSuffix = true;
  sdkconfig::MetricReader reader;
  reader.Pull.emplace();
  reader.Pull->Exporter.Prometheus = std::move(prom);
  c.Metrics.Readers = {std::move(reader)};
  c.Traces.Level = configtelemetry::LevelBasic;
  c.Resource.SchemaURL = std::string(kDefaultSchemaURL);
  return c;
}

}  // namespace kes::service::kesconftelemetry
