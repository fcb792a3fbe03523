// The processor helper: turns one processing function of one signal into a complete processor.
// It supplies Start and Shutdown, the consumer capabilities, the call of the next consumer and
// the processor's standard observation: the span events "Start processing." and "End
// processing." around every call, the counters of items entering and leaving the processor and
// the histogram of the time spent in the function.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/consumer/consumer.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/ptrace/traces.h"
#include "core/processor/processor.h"

namespace kes::processorhelper {

// Returned (or wrapped) by a processing function to drop the data without an error reaching the
// sender: "sentinel error to skip processing data from the remainder of the pipeline". The
// profiles helper tests for this same value.
const Error& ErrSkipRestOfPipeline();

// A processing function gets the request context and the incoming container and returns the
// container to hand on: the incoming one, changed or not, or a new one (an empty one is handed
// on like any other), or an error. The count of incoming items is taken before the call, so the
// function may change the container in place.
using ProcessTracesFunc = std::function<Result<ptrace::Traces>(const Context&, const ptrace::Traces&)>;
using ProcessMetricsFunc = std::function<Result<pmetric::Metrics>(const Context&, const pmetric::Metrics&)>;
using ProcessLogsFunc = std::function<Result<plog::Logs>(const Context&, const plog::Logs&)>;

// What the options change.
struct baseSettings {
  component::StartFunc StartFunc;
  component::ShutdownFunc ShutdownFunc;
  // Handed to the consumer; starts with one that declares MutatesData = true, so a later
  // capabilities option overrides it.
  std::vector<consumer::Option> consumerOptions;
};

class Option {
 public:
  explicit Option(std::function<void(baseSettings&)> fn) : fn_(std::move(fn)) {}
  void apply(baseSettings& s) const { fn_(s); }

 private:
  std::function<void(baseSettings&)> fn_;
};

Option WithStart(component::StartFunc start);
Option WithShutdown(component::ShutdownFunc shutdown);
Option WithCapabilities(consumer::Capabilities capabilities);

// The default settings with the options applied in order.
baseSettings fromOptions(const std::vector<Option>& options);

// Each fails with "nil tracesFunc" ("nil metricsFunc", "nil logsFunc") without a function, or
// with the joined error of the instrument creations. The configuration is accepted and not used.
// The processor is safe for concurrent consume calls.
Result<std::shared_ptr<processor::Traces>> NewTraces(const Context& ctx, const processor::Settings& set,
                                                     const component::ConfigPtr& cfg,
                                                     std::shared_ptr<consumer::Traces> next, ProcessTracesFunc fn,
                                                     const std::vector<Option>& options = {});
Result<std::shared_ptr<processor::Metrics>> NewMetrics(const Context& ctx, const processor::Settings& set,
                                                       const component::ConfigPtr& cfg,
                                                       std::shared_ptr<consumer::Metrics> next,
                                                       ProcessMetricsFunc fn, const std::vector<Option>& options = {});
Result<std::shared_ptr<processor::Logs>> NewLogs(const Context& ctx, const processor::Settings& set,
                                                 const component::ConfigPtr& cfg, std::shared_ptr<consumer::Logs> next,
                                                 ProcessLogsFunc fn, const std::vector<Option>& options = {});

}  // namespace kes::processorhelper
