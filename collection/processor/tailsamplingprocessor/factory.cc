/*
 * Connects the tail sampling processor to the collector's factory interface. The factory hands out
 * a default configuration and, through CreateTraces, builds a traces processor from a
 * configuration, its settings and the next consumer. Feature gates become entries in the
 * configuration's Options before TailSamplingProcessor::New receives it.
 */
#include "collection/processor/tailsamplingprocessor/factory.h"

#include "collection/processor/tailsamplingprocessor/internal/metadata/metadata.h"
#include "collection/processor/tailsamplingprocessor/tail_sampling_processor.h"
#include "core/confmap/confmap.h"

namespace kes::tailsamplingprocessor {

namespace {

Result<std::shared_ptr<processor::Traces>> CreateTraces(const Context& ctx, const processor::Settings& set,
                                                        const component::ConfigPtr& cfg,
                                                        std::shared_ptr<consumer::Traces> next) {
  // A local copy, so the options added below stay out of the caller's configuration.
  Config c = confmap::ConfigAs<Config>(*cfg);
  // The gate is read once per created processor; switching it later does not add the option to an
  // existing one.
  if (metadata::RecordPolicyFeatureGate().IsEnabled()) {
    c.Options.push_back([](TailSamplingProcessor& p) { p.SetRecordPolicy(true); });
  }
  if (metadata::UseTracestateFeatureGate().IsEnabled()) {
    c.Options.push_back([](TailSamplingProcessor& p) { p.SetUseTracestate(true); });
  }
  auto p = TailSamplingProcessor::New(ctx, set, std::move(next), std::move(c));
  // A failed New is passed on as this function's error, and value() is reached only on success.
  if (!p.ok()) return p.error();
  return std::shared_ptr<processor::Traces>(std::move(p).value());
}

}  // namespace

component::ConfigPtr CreateDefaultConfig() { return confmap::NewConfig(Config{}); }

std::shared_ptr<processor::Factory> NewFactory() {
  return processor::NewFactory(metadata::Type(), CreateDefaultConfig,
                               {processor::WithTraces(CreateTraces, metadata::kTracesStability)});
}

}  // namespace kes::tailsamplingprocessor
