/*
 * Builds the settings that processor tests pass to create calls, with an ID made from the
 * component type alone.
 */
#include "core/processor/processortest/processortest.h"

#include <memory>

#include "core/log/logger.h"
#include "core/telemetryapi/inmemory.h"
#include "core/telemetryapi/trace.h"

namespace kes::processortest {

processor::Settings NewNopSettings(const component::Type& type) {
  processor::Settings set;
  set.ID = component::NewID(type);
  set.Logger = log::NewNop();
  // A new provider for each call keeps one test's metrics apart from another's.
  set.MeterProvider = std::make_shared<telemetry::InMemoryMeterProvider>();
  set.TracerProvider = telemetry::NewNoopTracerProvider();
  return set;
}

}  // namespace kes::processortest
