// The factory of the filter processor (type "filter"; traces, metrics and logs alpha, profiles in
// development).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "collection/processor/filterprocessor/config.h"
#include "core/component/component.h"
#include "core/processor/xprocessor.h"

namespace kes::filterprocessor {

// The function tables the factory hands to every default configuration, and whether each is
// still the default one.
struct FilterProcessorFactory {
  ResourceFunctions resourceFunctions;
  DataPointFunctions dataPointFunctions;
  LogFunctions logFunctions;
  MetricFunctions metricFunctions;
  SpanEventFunctions spanEventFunctions;
  SpanFunctions spanFunctions;
  ProfileFunctions profileFunctions;
  bool defaultResourceFunctionsOverridden = false;
  bool defaultDataPointFunctionsOverridden = false;
  bool defaultLogFunctionsOverridden = false;
  bool defaultMetricFunctionsOverridden = false;
  bool defaultSpanEventFunctionsOverridden = false;
  bool defaultSpanFunctionsOverridden = false;
  bool defaultProfileFunctionsOverridden = false;
};

// Applied to the factory's record after the default tables are in place, in the order given. An
// option that changes a table sets that context's flag.
using FactoryOption = std::function<void(FilterProcessorFactory&)>;

std::shared_ptr<xprocessor::Factory> NewFactoryWithOptions(const std::vector<FactoryOption>& options);
// NewFactoryWithOptions with no option: what the collector registers.
std::shared_ptr<xprocessor::Factory> NewFactory();

// The default tables: the standard converters of each context; spans add IsRootSpan, metrics
// HasAttrOnDatapoint and HasAttrKeyOnDatapoint.
ResourceFunctions DefaultResourceFunctionsMap();
DataPointFunctions DefaultDataPointFunctionsMap();
LogFunctions DefaultLogFunctionsMap();
MetricFunctions DefaultMetricFunctionsMap();
SpanEventFunctions DefaultSpanEventFunctionsMap();
SpanFunctions DefaultSpanFunctionsMap();
ProfileFunctions DefaultProfileFunctionsMap();

}  // namespace kes::filterprocessor
