// The receiver observation: what every receiver uses to report its own work. A receiver brackets
// each receive operation (one request, one batch read from a source, one scrape) with the start
// and end call of the operation's signal; the end call sorts the items into accepted, refused or
// failed, adds them to the receiver counters and closes the operation's span with the same
// numbers as attributes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/identifiable.h"
#include "core/featuregate/gate.h"
#include "core/telemetryapi/attribute.h"
#include "core/telemetryapi/trace.h"
#include "core/receiver/receiver.h"
#include "core/receiver/receiverhelper/internal/metadata/telemetry.h"

namespace kes::receiverhelper {

struct ObsReportParams {
  // The receiver observed; its text form names the tracer, the spans and the `receiver` attribute.
  component::ID ID;
  // The transport the receiver uses ("grpc", "http", ...); may be empty.
  std::string Transport;
  // The receiver's contexts outlive single operations: each operation's span is then a root span
  // of its own instead of a child of the incoming context's span.
  bool LongLivedCtx = false;
  // The source of the tracer provider, meter provider and logger.
  receiver::Settings ReceiverSettings;
};

class ObsReport;

// Builds the observation. The only error is the joined error of the instrument creations.
Result<std::shared_ptr<ObsReport>> NewObsReport(const ObsReportParams& params);

// Read-only after construction: one observation serves every thread of its receiver at once.
class ObsReport {
 public:
  // Each returns the context for the rest of the operation, carrying the operation's span.
  Context StartTracesOp(const Context& ctx) const;
  Context StartMetricsOp(const Context& ctx) const;
  Context StartLogsOp(const Context& ctx) const;
  Context StartProfilesOp(const Context& ctx) const;

  // ctx is the context the start call returned; n the number of items handed to the pipeline; err
  // what the pipeline returned (empty on success). Never fails.
  void EndTracesOp(const Context& ctx, std::string_view format, int64_t num_spans, const Error& err) const;
  void EndMetricsOp(const Context& ctx, std::string_view format, int64_t num_points, const Error& err) const;
  void EndLogsOp(const Context& ctx, std::string_view format, int64_t num_records, const Error& err) const;
  void EndProfilesOp(const Context& ctx, std::string_view format, int64_t num_samples, const Error& err) const;

 private:
  friend Result<std::shared_ptr<ObsReport>> NewObsReport(const ObsReportParams& params);

  enum SignalIndex : size_t { kTraces, kMetrics, kLogs, kProfiles, kSignalCount };

  // What differs per signal: the span name, the span attribute keys and the three counters.
  struct SignalInstruments {
    std::string span_name;
    std::string_view accepted_key;
    std::string_view refused_key;
    std::string_view failed_key;
    telemetry::Int64Counter* accepted = nullptr;
    telemetry::Int64Counter* refused = nullptr;
    telemetry::Int64Counter* failed = nullptr;
  };

  ObsReport() = default;

  Context StartOp(const Context& ctx, SignalIndex signal) const;
  void EndOp(const Context& ctx, std::string_view format, int64_t num_items, const Error& err,
             SignalIndex signal) const;
  void RecordMetrics(const Context& ctx, SignalIndex signal, int64_t accepted, int64_t refused,
                     int64_t failed) const;

  std::string span_name_prefix_;
  std::string transport_;
  bool long_lived_ctx_ = false;
  std::shared_ptr<telemetry::Tracer> tracer_;
  // { receiver, transport }, carried by every measurement.
  telemetry::attribute::Set kes_attrs_;
  // kes_attrs_ with outcome "success", "refused" and "failure".
  telemetry::attribute::Set success_attrs_;
  telemetry::attribute::Set refused_attrs_;
  telemetry::attribute::Set failure_attrs_;
  std::shared_ptr<metadata::TelemetryBuilder> telemetry_builder_;
  const featuregate::Gate* new_receiver_metrics_ = nullptr;
  std::array<SignalInstruments, kSignalCount> signals_;
};

}  // namespace kes::receiverhelper
