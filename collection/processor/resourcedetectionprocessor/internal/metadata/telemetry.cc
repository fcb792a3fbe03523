/*
 * Describes the processor's instruments in one compile-time table and hands it to the shared
 * builder, which creates them from the component's settings. Each row ties a TelemetryBuilder
 * member to its metric name, description and unit, so a new instrument needs both a member in the
 * header and a row here.
 */
#include "collection/processor/resourcedetectionprocessor/internal/metadata/telemetry.h"

namespace kes::resourcedetectionprocessor::metadata {
namespace {

using B = TelemetryBuilder;

// Bucket bounds in seconds, the unit of the duration histogram, in rising order from 5 ms to 30 s;
// a run of 0.3 s falls between 0.25 and 0.5.
constexpr double kDurationBounds[] = {0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5,
                                      0.75,  1,    2.5,   5,    7.5,   10,  30};

constexpr componenttelemetry::Instrument<B> kInstruments[] = {
    {&B::ResourcedetectionAttributesDetected, "kescol.resourcedetection.attributes.detected",
     "Number of resource attributes in the currently detected resource. [Development]", "{attribute}"},
    {&B::ResourcedetectionDetectorDuration, "kescol.resourcedetection.detector.duration",
     "Time taken by an individual detector to run, including backoff between retries. [Development]", "s",
     kDurationBounds},
    {&B::ResourcedetectionDetectorResults, "kescol.resourcedetection.detector.results",
     "Number of resource detection results, by detector and outcome. On failure, error.type carries the error "
     "class. [Development]",
     "{detection}"},
};
static_assert(componenttelemetry::WellFormed<B>(kInstruments));

}  // namespace

Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options) {
  return componenttelemetry::Builder::New<B>(settings, kScopeName, kInstruments, options);
}

}  // namespace kes::resourcedetectionprocessor::metadata
