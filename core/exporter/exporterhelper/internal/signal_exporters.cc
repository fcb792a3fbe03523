/*
 * Binds the shared NewSignalRequest template to logs, traces and metrics, so callers get an
 * ordinary function for each signal. The three functions run the same path and differ in the data
 * type, the exporter interface and two strings. The context is accepted but not used, and any
 * failure comes back in the Result from the template.
 */
#include "core/exporter/exporterhelper/internal/signal_exporters.h"

#include <utility>

namespace kes::exporterhelper::internal {

// The converter and push functions are taken by value and moved on, while the options are passed
// through by reference.
Result<std::shared_ptr<exporter::Logs>> NewLogsRequest(const Context&, const exporter::Settings& set,
                                                       RequestFromLogsFunc converter, RequestConsumeFunc push,
                                                       const std::vector<Option>& options) {
  return NewSignalRequest<plog::Logs, exporter::Logs>(set, std::move(converter), std::move(push), options,
                                                      "RequestFromLogsFunc", "dropped_log_records");
}

// The first string repeats the converter's type name; nothing here ties the two together, so
// rename both at once.
Result<std::shared_ptr<exporter::Traces>> NewTracesRequest(const Context&, const exporter::Settings& set,
                                                           RequestFromTracesFunc converter, RequestConsumeFunc push,
                                                           const std::vector<Option>& options) {
  return NewSignalRequest<ptrace::Traces, exporter::Traces>(set, std::move(converter), std::move(push), options,
                                                            "RequestFromTracesFunc", "dropped_spans");
}

// Metrics are counted by data point in the last string, not by metric.
Result<std::shared_ptr<exporter::Metrics>> NewMetricsRequest(const Context&, const exporter::Settings& set,
                                                             RequestFromMetricsFunc converter, RequestConsumeFunc push,
                                                             const std::vector<Option>& options) {
  return NewSignalRequest<pmetric::Metrics, exporter::Metrics>(set, std::move(converter), std::move(push), options,
                                                               "RequestFromMetricsFunc", "dropped_data_points");
}

}  // namespace kes::exporterhelper::internal
