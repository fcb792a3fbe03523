// The observation sender: counts requests in flight, traces each send and counts its items as
// sent or failed, labelling failures with an error type.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/exporter/exporter.h"
#include "core/exporter/exporterhelper/internal/metadata/telemetry.h"
#include "core/exporter/exporterhelper/internal/sender/sender.h"
#include "core/pipeline/pipeline.h"

namespace kes::exporterhelper::internal {

// "Shutdown", "Canceled", "Deadline_Exceeded", the gRPC code name of a status error, or "_OTHER".
std::string DetermineErrorType(const Error& err);
// error.type and error.permanent of a failure; empty for none.
std::vector<telemetry::attribute::KeyValue> ExtractFailureAttributes(const Error& err);

class ObsReportSender final : public sender::Sender {
 public:
  static Result<std::shared_ptr<ObsReportSender>> New(const exporter::Settings& set, pipeline::Signal signal,
                                                      std::vector<telemetry::attribute::KeyValue> extra_attrs,
                                                      std::shared_ptr<sender::Sender> next);

  Error Send(const Context& ctx, const request::RequestPtr& req) override;
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }

 private:
  ObsReportSender() = default;

  std::string span_name_;
  std::shared_ptr<telemetry::Tracer> tracer_;
  std::vector<telemetry::attribute::KeyValue> span_attrs_;
  std::vector<telemetry::attribute::KeyValue> metric_attrs_;
  telemetry::attribute::Set metric_attr_;
  telemetry::attribute::Set in_flight_attr_;
  std::shared_ptr<metadata::TelemetryBuilder> tb_;
  std::shared_ptr<telemetry::Int64Counter> items_sent_;
  std::shared_ptr<telemetry::Int64Counter> items_failed_;
  std::shared_ptr<telemetry::Int64UpDownCounter> in_flight_;
  std::shared_ptr<sender::Sender> next_;
};

}  // namespace kes::exporterhelper::internal
