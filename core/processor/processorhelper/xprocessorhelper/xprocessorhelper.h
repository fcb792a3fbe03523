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
#include "core/processor/processorhelper/processorhelper.h"
#include "core/processor/xprocessor.h"

namespace kes::xprocessorhelper {

// As processorhelper's functions: the container to hand on, or an error. Returning (or wrapping)
// processorhelper::ErrSkipRestOfPipeline() drops the data without an error.
using ProcessProfilesFunc = processorhelper::ProcessFunc<pprofile::Profiles>;

// The options and settings are processorhelper's.
using BaseSettings = processorhelper::BaseSettings;
using Option = processorhelper::Option;
using processorhelper::FromOptions;
using processorhelper::WithCapabilities;
using processorhelper::WithShutdown;
using processorhelper::WithStart;

// Fails with "nil profilesFunc" without a function. The configuration is accepted and not used.
Result<std::shared_ptr<xprocessor::Profiles>> NewProfiles(const Context& ctx, const processor::Settings& set,
                                                          const component::ConfigPtr& cfg,
                                                          std::shared_ptr<xconsumer::Profiles> next,
                                                          ProcessProfilesFunc fn,
                                                          const std::vector<Option>& options = {});

}  // namespace kes::xprocessorhelper
