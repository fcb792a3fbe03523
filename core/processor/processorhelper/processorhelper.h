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
template <class Data>
using ProcessFunc = std::function<Result<Data>(const Context&, const Data&)>;
using ProcessTracesFunc = ProcessFunc<ptrace::Traces>;
using ProcessMetricsFunc = ProcessFunc<pmetric::Metrics>;
using ProcessLogsFunc = ProcessFunc<plog::Logs>;

// What the options change.
struct BaseSettings {
  component::StartFunc start_func;
  component::ShutdownFunc shutdown_func;
  // Handed to the consumer; starts with one that declares MutatesData = true, so a later
  // capabilities option overrides it.
  std::vector<consumer::Option> consumer_options;
};

class Option {
 public:
  explicit Option(std::function<void(BaseSettings&)> fn) : fn_(std::move(fn)) {}
  void Apply(BaseSettings& s) const { fn_(s); }

 private:
  std::function<void(BaseSettings&)> fn_;
};

Option WithStart(component::StartFunc start);
Option WithShutdown(component::ShutdownFunc shutdown);
Option WithCapabilities(consumer::Capabilities capabilities);

// The default settings with the options applied in order.
BaseSettings FromOptions(const std::vector<Option>& options);

namespace internal {

// Start, Shutdown and the capabilities of a processor made from the settings; Interface is the
// processor interface of the signal. Read-only after construction.
template <class Interface>
class ProcessorBase : public Interface {
 public:
  explicit ProcessorBase(BaseSettings settings)
      : start_func_(std::move(settings.start_func)),
        shutdown_func_(std::move(settings.shutdown_func)),
        capabilities_(consumer::NewBaseImpl(settings.consumer_options).cap) {}

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    return start_func_.Start(ctx, host);
  }
  Error Shutdown(const Context& ctx) override { return shutdown_func_.Shutdown(ctx); }
  consumer::Capabilities Capabilities() const override { return capabilities_; }

 private:
  component::StartFunc start_func_;
  component::ShutdownFunc shutdown_func_;
  consumer::Capabilities capabilities_;
};

}  // namespace internal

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
