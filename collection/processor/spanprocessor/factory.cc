/*
 * Turns a decoded Config into a running traces processor. The factory carries the type, the
 * default configuration and CreateTraces, which builds a SpanProcessor and hands it to the
 * processor helper as the function to run on a batch, with next as the consumer behind it.
 */
#include "collection/processor/spanprocessor/factory.h"

#include <utility>

#include "collection/processor/spanprocessor/config.h"
#include "collection/processor/spanprocessor/internal/metadata/metadata.h"
#include "collection/processor/spanprocessor/span_processor.h"
#include "core/processor/processorhelper/processorhelper.h"

namespace kes::spanprocessor {

namespace {

Result<std::shared_ptr<processor::Traces>> CreateTraces(const Context& ctx, const processor::Settings& set,
                                                        const component::ConfigPtr& cfg,
                                                        std::shared_ptr<consumer::Traces> next) {
  auto sp = SpanProcessor::New(confmap::ConfigAs<Config>(*cfg));
  if (!sp.ok()) return sp.error();
  // The lambda holds its own shared_ptr, so the processor lives as long as the function does.
  // MutatesData is declared because ProcessTraces edits the batch it is given in place.
  return processorhelper::NewTraces(
      ctx, set, cfg, std::move(next),
      [sp = *sp](const Context& c, const ptrace::Traces& td) { return sp->ProcessTraces(c, td); },
      {processorhelper::WithCapabilities(consumer::Capabilities{.MutatesData = true})});
}

}  // namespace

component::ConfigPtr CreateDefaultConfig() { return confmap::NewConfig(Config{}); }

std::shared_ptr<processor::Factory> NewFactory() {
  return processor::NewFactory(metadata::Type(), CreateDefaultConfig,
                               {processor::WithTraces(CreateTraces, metadata::kTracesStability)});
}

}  // namespace kes::spanprocessor
