// Exporters of one signal over the base exporter: each container the pipeline hands over is
// converted into a request and sent through the sender chain.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/exporter/exporter.h"
#include "core/exporter/exporterhelper/internal/base_exporter.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::exporterhelper::internal {

template <class Data>
using RequestConverterFunc = std::function<Result<request::RequestPtr>(const Context&, const Data&)>;
using RequestFromLogsFunc = RequestConverterFunc<plog::Logs>;
using RequestFromTracesFunc = RequestConverterFunc<ptrace::Traces>;
using RequestFromMetricsFunc = RequestConverterFunc<pmetric::Metrics>;
// The push function of a request exporter.
using RequestConsumeFunc = sender::SendFunc;

// A conversion failure is logged ("Failed to convert logs. Dropping data." with the dropped count)
// and returned as a permanent error.
Result<std::shared_ptr<exporter::Logs>> NewLogsRequest(const Context& ctx, const exporter::Settings& set,
                                                       RequestFromLogsFunc converter, RequestConsumeFunc push,
                                                       const std::vector<Option>& options = {});
Result<std::shared_ptr<exporter::Traces>> NewTracesRequest(const Context& ctx, const exporter::Settings& set,
                                                           RequestFromTracesFunc converter, RequestConsumeFunc push,
                                                           const std::vector<Option>& options = {});

Result<std::shared_ptr<exporter::Metrics>> NewMetricsRequest(const Context& ctx, const exporter::Settings& set,
                                                             RequestFromMetricsFunc converter, RequestConsumeFunc push,
                                                             const std::vector<Option>& options = {});

}  // namespace kes::exporterhelper::internal
