/*
 * Turns the instrument list from the header into a constant table and hands it to the shared
 * builder, which creates the instruments under the processor's scope name. Each row pairs a
 * TelemetryBuilder member with its description.
 */
#include "collection/processor/tailsamplingprocessor/internal/metadata/telemetry.h"

namespace kes::tailsamplingprocessor::metadata {
namespace {

using B = TelemetryBuilder;

// Upper bounds in milliseconds, rising from 1 to 50000 (50 seconds). It must precede the table,
// whose latency row names it.
constexpr double kDecisionTimerBounds[] = {1,   2,   5,    10,   25,   50,   75,   100,   150,   200,   300,  400,
                                           500, 750, 1000, 2000, 3000, 4000, 5000, 10000, 20000, 30000, 50000};

#define KES_TAILSAMPLING_ROW(member, type, name, description, unit, bounds) \
  {&B::member, name, description, unit, bounds},
constexpr componenttelemetry::Instrument<B> kInstruments[] = {KES_TAILSAMPLING_INSTRUMENTS(KES_TAILSAMPLING_ROW)};
#undef KES_TAILSAMPLING_ROW
// Checks the table while compiling, so a row that breaks WellFormed stops the build.
static_assert(componenttelemetry::WellFormed<B>(kInstruments));

}  // namespace

Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options) {
  return componenttelemetry::Builder::New<B>(settings, kScopeName, kInstruments, options);
}

}  // namespace kes::tailsamplingprocessor::metadata
