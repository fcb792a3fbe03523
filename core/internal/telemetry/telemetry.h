// Helpers shared by the service and components for the collector's own telemetry: attributes as
// log fields, and removal of the identifying attributes the service attached to a component's
// logger, tracer provider and meter provider.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/component/telemetry.h"
#include "core/log/core.h"
#include "core/log/field.h"
#include "core/telemetryapi/attribute.h"
#include "core/telemetryapi/metric.h"
#include "core/telemetryapi/trace.h"

namespace kes::telemetry {

// The removal contracts of the wrappers that attach component attributes.
class InjectorCore {
 public:
  virtual ~InjectorCore() = default;
  virtual std::shared_ptr<log::Core> DropInjectedAttributes(const std::vector<std::string>& keys) const = 0;
};

class InjectorTracerProvider {
 public:
  virtual ~InjectorTracerProvider() = default;
  virtual std::shared_ptr<TracerProvider> DropInjectedAttributes(const std::vector<std::string>& keys) const = 0;
};

class InjectorMeterProvider {
 public:
  virtual ~InjectorMeterProvider() = default;
  virtual std::shared_ptr<MeterProvider> DropInjectedAttributes(const std::vector<std::string>& keys) const = 0;
};

// One log field per attribute, in order, of the attribute's kind (lists as array fields).
std::vector<log::Field> ToZapFields(const std::vector<attribute::KeyValue>& attrs);

// New settings whose logger core, tracer provider and meter provider no longer carry the
// attributes with these keys (each only when it offers the removal contract); the resource and
// the settings passed in stay as they are.
component::TelemetrySettings DropInjectedAttributes(const component::TelemetrySettings& settings,
                                                    const std::vector<std::string>& keys);

}  // namespace kes::telemetry
