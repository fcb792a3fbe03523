// The receiver helper's own instruments: per signal, the counters of items accepted, refused and
// failed by receivers, and the counter of receive requests by outcome.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/internal/componenttelemetry/builder.h"
#include "core/telemetryapi/metric.h"

namespace kes::receiverhelper::metadata {

// The instrumentation scope of the helper's meter.
inline constexpr std::string_view kScopeName = "kescol/receiver/receiverhelper";

// The helper's counters, created from the table in telemetry.cc; safe for concurrent use.
class TelemetryBuilder final : public componenttelemetry::Builder {
 public:
  std::shared_ptr<telemetry::Int64Counter> ReceiverAcceptedLogRecords;
  std::shared_ptr<telemetry::Int64Counter> ReceiverAcceptedMetricPoints;
  std::shared_ptr<telemetry::Int64Counter> ReceiverAcceptedProfileSamples;
  std::shared_ptr<telemetry::Int64Counter> ReceiverAcceptedSpans;
  std::shared_ptr<telemetry::Int64Counter> ReceiverFailedLogRecords;
  std::shared_ptr<telemetry::Int64Counter> ReceiverFailedMetricPoints;
  std::shared_ptr<telemetry::Int64Counter> ReceiverFailedProfileSamples;
  std::shared_ptr<telemetry::Int64Counter> ReceiverFailedSpans;
  std::shared_ptr<telemetry::Int64Counter> ReceiverRefusedLogRecords;
  std::shared_ptr<telemetry::Int64Counter> ReceiverRefusedMetricPoints;
  std::shared_ptr<telemetry::Int64Counter> ReceiverRefusedProfileSamples;
  std::shared_ptr<telemetry::Int64Counter> ReceiverRefusedSpans;
  std::shared_ptr<telemetry::Int64Counter> ReceiverRequests;
};
using TelemetryBuilderOption = componenttelemetry::Option<TelemetryBuilder>;

// Applies the options, then creates the thirteen counters on the meter of the settings' meter
// provider (scope kScopeName; a missing provider records nothing). Fails with the meter's
// refusals, one per line in creation order, when any creation failed.
Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options = {});

}  // namespace kes::receiverhelper::metadata
