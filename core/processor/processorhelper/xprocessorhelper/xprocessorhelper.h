// The processor helper of the experimental profiles signal: runs one processing function and hands
// its result to the next consumer. It observes nothing (no span events, counts or durations).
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
#include "core/consumer/xconsumer.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/processor/processor.h"
#include "core/processor/xprocessor.h"

namespace kes::xprocessorhelper {

// As processorhelper's functions: the container to hand on, or an error. Returning (or wrapping)
// processorhelper::ErrSkipRestOfPipeline() drops the data without an error.
using ProcessProfilesFunc = std::function<Result<pprofile::Profiles>(const Context&, const pprofile::Profiles&)>;

// What the options change; as processorhelper's.
struct baseSettings {
  component::StartFunc StartFunc;
  component::ShutdownFunc ShutdownFunc;
  // Starts with one option that declares MutatesData = true.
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

// Fails with "nil profilesFunc" without a function. The configuration is accepted and not used.
Result<std::shared_ptr<xprocessor::Profiles>> NewProfiles(const Context& ctx, const processor::Settings& set,
                                                          const component::ConfigPtr& cfg,
                                                          std::shared_ptr<xconsumer::Profiles> next,
                                                          ProcessProfilesFunc fn,
                                                          const std::vector<Option>& options = {});

}  // namespace kes::xprocessorhelper
