// Component-scoped telemetry: the service derives every component's telemetry settings from its
// own by attaching the component's identifying attributes. They travel as top-level fields of each
// log entry the component writes, and as instrumentation-scope attributes of every tracer (and,
// while "telemetry.newPipelineTelemetry" is on, every meter) the component asks for. Every wrapper
// here is immutable: adding fields or dropping attributes returns a new one.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/component/componentattribute/keys.h"
#include "core/component/componentattribute/tracer_provider_unwrapper.h"
#include "core/component/telemetry.h"
#include "core/log/core.h"
#include "core/log/logger.h"
#include "core/internal/telemetry/telemetry.h"
#include "core/telemetryapi/attribute.h"
#include "core/telemetryapi/metric.h"
#include "core/telemetryapi/trace.h"

namespace kes::service::componentattribute {

using AttributeList = std::vector<telemetry::attribute::KeyValue>;

// The value of the one log field that carries the component attributes: attached with an empty
// key as an inline object, so its fields appear at the top level of each entry. A core that
// exports entries as telemetry log records recognises it (kind log::FieldType::kInline, payload of
// this type) and uses Attributes() as the records' instrumentation-scope attributes.
class ScopeAttributesField final : public log::ObjectMarshaler {
 public:
  explicit ScopeAttributesField(std::shared_ptr<const AttributeList> attrs);
  Error MarshalLogObject(log::ObjectEncoder& enc) const override;
  const AttributeList& Attributes() const { return *attrs_; }
  const std::vector<log::Field>& Fields() const { return fields_; }

 private:
  std::vector<log::Field> fields_;
  std::shared_ptr<const AttributeList> attrs_;
};

// The scope-attributes field of f, or null when f is not one.
const ScopeAttributesField* AsScopeAttributesField(const log::Field& f);

// Every tracer provider wrapper here lets a component reach the provider underneath.
using ::kes::componentattribute::TracerProviderUnwrapper;

// A logger with the name of logger whose core carries the attributes (encoded once, here).
log::Logger LoggerWithAttributes(const log::Logger& logger, AttributeList attrs);

// A tracer provider whose tracers carry the attributes as scope attributes (a caller's own scope
// attribute wins on the same key).
std::shared_ptr<telemetry::TracerProvider> TracerProviderWithAttributes(std::shared_ptr<telemetry::TracerProvider> tp,
                                                                        AttributeList attrs);
// The same for meters.
std::shared_ptr<telemetry::MeterProvider> MeterProviderWithAttributes(std::shared_ptr<telemetry::MeterProvider> mp,
                                                                      AttributeList attrs);

// New settings for one component: logger and tracer provider carry the attributes (in the set's
// key order), the meter provider only while "telemetry.newPipelineTelemetry" is on; the resource
// is kept. The given settings are left as they were.
component::TelemetrySettings TelemetrySettingsWithAttributes(const component::TelemetrySettings& settings,
                                                             const telemetry::attribute::Set& attrs);

}  // namespace kes::service::componentattribute
