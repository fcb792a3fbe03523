/*
 * Builds the function table of each KTL context the transform processor runs statements in. Each
 * table starts as a copy of the context's standard functions, and the contexts with functions of
 * their own pass these through WithOwn, which lays them over the standard ones. Nothing is cached
 * or shared here, so a caller may change the table it receives without touching another caller's.
 */
#include "collection/processor/transformprocessor/functions.h"

#include <utility>
#include <vector>

#include "collection/pkg/ktl/ktlfuncs/identifiers.h"
#include "collection/pkg/ktl/ktlfuncs/registry.h"
#include "collection/processor/transformprocessor/internal/logparsingfuncs/cef_leef.h"
#include "collection/processor/transformprocessor/internal/logparsingfuncs/clf_elf.h"
#include "collection/processor/transformprocessor/internal/metrics/functions.h"
#include "collection/processor/transformprocessor/internal/traces/semconv_span_name.h"

namespace kes::transformprocessor {

namespace {

// The standard table of K with the processor's own functions put in under their names.
template <class K>
FunctionTable<K> WithOwn(const std::vector<ktl::Factory<K>>& own) {
  FunctionTable<K> table = ktl::ktlfuncs::StandardFuncs<K>();
  // Assigning lets the processor's function win when a standard one has the same name, where a
  // plain insert would keep the standard one.
  for (auto& [name, factory] : ktl::CreateFactoryMap<K>(own)) table.insert_or_assign(name, factory);
  return table;
}

}  // namespace

FunctionTable<ktlspan::TransformContext> SpanFunctions() {
  using K = ktlspan::TransformContext;
  // K has to be spelled out because the compiler cannot deduce it from a braced list.
  return WithOwn<K>({ktl::ktlfuncs::NewIsRootSpanFactory<K>(), traces::NewSetSemconvSpanNameFactory()});
}

FunctionTable<ktlspanevent::TransformContext> SpanEventFunctions() {
  // With no functions to lay over it, the standard table is returned as it comes.
  return ktl::ktlfuncs::StandardFuncs<ktlspanevent::TransformContext>();
}

FunctionTable<ktlmetric::TransformContext> MetricFunctions() {
  return WithOwn<ktlmetric::TransformContext>({
      metrics::NewExtractSumMetricFactory(),
      metrics::NewExtractCountMetricFactory(),
      metrics::NewExtractPercentileMetricFactory(),
      metrics::NewConvertGaugeToSumFactory(),
      metrics::NewConvertSumToGaugeFactory(),
      metrics::NewCopyMetricFactory(),
      metrics::NewScaleFactory(),
      metrics::NewAggregateOnAttributesFactory(),
      metrics::NewConvertExponentialHistToExplicitHistFactory(),
      metrics::NewAggregateOnAttributeValueFactory(),
      metrics::NewConvertSummaryQuantileValToGaugeFactory(),
  });
}

FunctionTable<ktldatapoint::TransformContext> DataPointFunctions() {
  return WithOwn<ktldatapoint::TransformContext>({
      metrics::NewConvertSummarySumValToSumFactory(),
      metrics::NewConvertSummaryCountValToSumFactory(),
      metrics::NewMergeHistogramBucketsFactory(),
  });
}

FunctionTable<ktlexemplar::TransformContext> ExemplarFunctions() {
  return ktl::ktlfuncs::StandardFuncs<ktlexemplar::TransformContext>();
}

FunctionTable<ktllog::TransformContext> LogFunctions() {
  using K = ktllog::TransformContext;
  // The log parsers are created without naming a context, so FactoryOf first turns each into a
  // factory of K, the type the list holds.
  return WithOwn<K>({
      ktl::FactoryOf<K>(logparsingfuncs::NewParseCEFFactory()),
      ktl::FactoryOf<K>(logparsingfuncs::NewParseLEEFFactory()),
      ktl::FactoryOf<K>(logparsingfuncs::NewParseCLFFactory()),
      ktl::FactoryOf<K>(logparsingfuncs::NewParseELFFactory()),
  });
}

FunctionTable<ktlprofile::TransformContext> ProfileFunctions() {
  return ktl::ktlfuncs::StandardFuncs<ktlprofile::TransformContext>();
}

}  // namespace kes::transformprocessor
