// The factory of the transform processor (type "transform"; traces, metrics and logs beta,
// profiles development). Its seven function tables are built once, copied into every default
// configuration (so validation parses against exactly what the processors offer) and handed to
// every processor it creates.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "collection/processor/transformprocessor/functions.h"
#include "core/component/component.h"
#include "core/processor/xprocessor.h"

namespace kes::transformprocessor {

// The tables of a factory and whether each differs from the default one.
struct TransformProcessorFactory {
  FunctionTable<ktldatapoint::TransformContext> data_point_functions;
  FunctionTable<ktlexemplar::TransformContext> exemplar_functions;
  FunctionTable<ktllog::TransformContext> log_functions;
  FunctionTable<ktlmetric::TransformContext> metric_functions;
  FunctionTable<ktlspanevent::TransformContext> span_event_functions;
  FunctionTable<ktlspan::TransformContext> span_functions;
  FunctionTable<ktlprofile::TransformContext> profile_functions;
  bool default_data_point_functions_overridden = false;
  bool default_exemplar_functions_overridden = false;
  bool default_log_functions_overridden = false;
  bool default_metric_functions_overridden = false;
  bool default_span_event_functions_overridden = false;
  bool default_span_functions_overridden = false;
  bool default_profile_functions_overridden = false;
};

// Changes the tables (and flags) of a factory before it is built. An option that installs a table
// other than the default sets that context's flag; creating a processor then writes a debug entry.
using FactoryOption = std::function<void(TransformProcessorFactory&)>;

std::shared_ptr<xprocessor::Factory> NewFactory();
std::shared_ptr<xprocessor::Factory> NewFactoryWithOptions(const std::vector<FactoryOption>& options);

}  // namespace kes::transformprocessor
