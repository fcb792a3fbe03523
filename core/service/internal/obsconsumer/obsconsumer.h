// Counting consumers on the edges of the pipeline graph. While the gate
// "telemetry.newPipelineTelemetry" is on, each forwards every batch unchanged and, after the
// consumer behind it has returned, adds the batch's item count and encoded size to the edge's
// counters with the outcome "success", "failure" or "refused". Errors of the component directly
// behind the edge are marked downstream, so that the counting consumer one edge further up counts
// them as refused. With the gate off the constructors return the given consumer itself.
// Stateless after construction; safe for concurrent calls.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/component/componentattribute/keys.h"
#include "core/consumer/consumer.h"
#include "core/consumer/xconsumer.h"
#include "core/log/logger.h"
#include "core/telemetryapi/attribute.h"
#include "core/telemetryapi/metric.h"

namespace kes::service::obsconsumer {

// The three values of the outcome data-point attribute (componentattribute::kComponentOutcome).
inline constexpr std::string_view OutcomeSuccess = "success";
inline constexpr std::string_view OutcomeFailure = "failure";
inline constexpr std::string_view OutcomeRefused = "refused";

struct Settings {
  // Items of each batch (spans, data points, log records, samples).
  std::shared_ptr<telemetry::Int64Counter> ItemCounter;
  // Bytes of each batch's protobuf export request; computed only while this counter is enabled.
  std::shared_ptr<telemetry::Int64Counter> SizeCounter;
  // The logger of the component concerned.
  log::Logger Logger;
};

struct Options {
  std::vector<telemetry::attribute::KeyValue> static_data_point_attributes;
};

class Option {
 public:
  explicit Option(std::function<void(Options&)> fn) : fn_(std::move(fn)) {}
  void apply(Options& o) const { fn_(o); }

 private:
  std::function<void(Options&)> fn_;
};

// Adds one attribute to every data point (after the outcome) and, as a field, to the logger.
Option WithStaticDataPointAttribute(telemetry::attribute::KeyValue kv);

std::shared_ptr<consumer::Traces> NewTraces(std::shared_ptr<consumer::Traces> next, Settings set,
                                            const std::vector<Option>& opts = {});
std::shared_ptr<consumer::Metrics> NewMetrics(std::shared_ptr<consumer::Metrics> next, Settings set,
                                              const std::vector<Option>& opts = {});
std::shared_ptr<consumer::Logs> NewLogs(std::shared_ptr<consumer::Logs> next, Settings set,
                                        const std::vector<Option>& opts = {});
std::shared_ptr<xconsumer::Profiles> NewProfiles(std::shared_ptr<xconsumer::Profiles> next, Settings set,
                                                 const std::vector<Option>& opts = {});

}  // namespace kes::service::obsconsumer
