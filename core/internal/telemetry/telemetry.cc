/*
 * Turns attributes into log fields and makes telemetry settings that have shed chosen attributes.
 * The two functions share no state, and neither changes its input. Removal is left to the objects
 * in the settings, which return their own replacement if they implement the matching interface.
 */
#include "core/internal/telemetry/telemetry.h"

namespace kes::telemetry {

std::vector<log::Field> ToZapFields(const std::vector<attribute::KeyValue>& attrs) {
  std::vector<log::Field> out;
  out.reserve(attrs.size());
  for (const auto& kv : attrs) {
    const auto& v = kv.Value;
    switch (v.Type()) {
      case attribute::Type::kBool:
        out.push_back(log::Bool(kv.Key, v.AsBool()));
        break;
      case attribute::Type::kInt64:
        out.push_back(log::Int64(kv.Key, v.AsInt64()));
        break;
      case attribute::Type::kFloat64:
        out.push_back(log::Float64(kv.Key, v.AsFloat64()));
        break;
      case attribute::Type::kString:
        out.push_back(log::String(kv.Key, v.AsString()));
        break;
      case attribute::Type::kBoolSlice:
        out.push_back(log::Bools(kv.Key, v.AsBoolSlice()));
        break;
      case attribute::Type::kInt64Slice:
        out.push_back(log::Int64s(kv.Key, v.AsInt64Slice()));
        break;
      case attribute::Type::kFloat64Slice:
        out.push_back(log::Float64s(kv.Key, v.AsFloat64Slice()));
        break;
      case attribute::Type::kStringSlice:
        out.push_back(log::Strings(kv.Key, v.AsStringSlice()));
        break;
      // An attribute with an empty value still gives a field, so fields and attributes match index
      // for index.
      default:
        out.push_back(log::Any(kv.Key, log::Value()));
        break;
    }
  }
  return out;
}

component::TelemetrySettings DropInjectedAttributes(const component::TelemetrySettings& settings,
                                                    const std::vector<std::string>& keys) {
  component::TelemetrySettings out = settings;
  // The Injector interfaces are separate from the core and provider types, so dynamic_cast looks
  // for them on the object itself. It gives null for an unset provider or one without the
  // interface, and then the copied pointer stays.
  if (const auto* core = dynamic_cast<const InjectorCore*>(settings.Logger.Core().get())) {
    out.Logger = settings.Logger.WithCore(core->DropInjectedAttributes(keys));
  }
  if (const auto* tp = dynamic_cast<const InjectorTracerProvider*>(settings.TracerProvider.get())) {
    out.TracerProvider = tp->DropInjectedAttributes(keys);
  }
  if (const auto* mp = dynamic_cast<const InjectorMeterProvider*>(settings.MeterProvider.get())) {
    out.MeterProvider = mp->DropInjectedAttributes(keys);
  }
  return out;
}

}  // namespace kes::telemetry
