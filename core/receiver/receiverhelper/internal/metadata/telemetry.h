// The receiver helper's own instruments: per signal, the counters of items accepted, refused and
// failed by receivers, and the counter of receive requests by outcome.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/component/telemetry.h"
#include "core/internal/componenttelemetry/builder.h"
#include "core/telemetryapi/metric.h"

namespace kes::receiverhelper::metadata {

// The instrumentation scope of the helper's meter.
inline constexpr std::string_view kScopeName = "kescol/receiver/receiverhelper";

class TelemetryBuilder;
using TelemetryBuilderOption = std::function<void(TelemetryBuilder&)>;

class TelemetryBuilder final : public componenttelemetry::Builder {
 public:
  template <class T>
  using Ptr = std::shared_ptr<T>;

  // The instruments, in creation order; safe for concurrent use. An instrument that the meter
  // refused is null (and the builder's error says so).
  Ptr<telemetry::Int64Counter> ReceiverAcceptedLogRecords;
  Ptr<telemetry::Int64Counter> ReceiverAcceptedMetricPoints;
  Ptr<telemetry::Int64Counter> ReceiverAcceptedProfileSamples;
  Ptr<telemetry::Int64Counter> ReceiverAcceptedSpans;
  Ptr<telemetry::Int64Counter> ReceiverFailedLogRecords;
  Ptr<telemetry::Int64Counter> ReceiverFailedMetricPoints;
  Ptr<telemetry::Int64Counter> ReceiverFailedProfileSamples;
  Ptr<telemetry::Int64Counter> ReceiverFailedSpans;
  Ptr<telemetry::Int64Counter> ReceiverRefusedLogRecords;
  Ptr<telemetry::Int64Counter> ReceiverRefusedMetricPoints;
  Ptr<telemetry::Int64Counter> ReceiverRefusedProfileSamples;
  Ptr<telemetry::Int64Counter> ReceiverRefusedSpans;
  Ptr<telemetry::Int64Counter> ReceiverRequests;

  // Ends every callback registration of the builder (there are none: no instrument here is
  // observable). Safe for concurrent use.
  Error Shutdown();

 private:
  friend std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
      const component::TelemetrySettings&, const std::vector<TelemetryBuilderOption>&);
};

// Applies the options, then creates the thirteen counters on the meter of the settings' meter
// provider (scope kScopeName; a missing provider records nothing). The builder is returned also
// when some creations failed; the error then joins their messages, one per line, in creation
// order, and callers must not use the builder.
std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
    const component::TelemetrySettings& settings, const std::vector<TelemetryBuilderOption>& options = {});

}  // namespace kes::receiverhelper::metadata
