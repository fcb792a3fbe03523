#include "core/exporter/exporterhelper/internal/signal_exporters.h"

#include <utility>

#include "core/consumer/consumererror/consumererror.h"

namespace kes::exporterhelper::internal {

namespace {

class LogsExporter final : public SignalExporterBase<exporter::Logs, consumer::Logs> {
 public:
  using SignalExporterBase::SignalExporterBase;
  Error ConsumeLogs(const Context& ctx, const plog::Logs& ld) override { return c_->ConsumeLogs(ctx, ld); }
};

class TracesExporter final : public SignalExporterBase<exporter::Traces, consumer::Traces> {
 public:
  using SignalExporterBase::SignalExporterBase;
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override { return c_->ConsumeTraces(ctx, td); }
};

class MetricsExporter final : public SignalExporterBase<exporter::Metrics, consumer::Metrics> {
 public:
  using SignalExporterBase::SignalExporterBase;
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) override { return c_->ConsumeMetrics(ctx, md); }
};

Error CheckArguments(const exporter::Settings& set, bool has_converter, const char* missing_converter, bool has_push) {
  if (!set.Logger.Core()) return NewError("nil logger");
  if (!has_converter) return NewError(missing_converter);
  if (!has_push) return NewError("nil RequestConsumeFunc");
  return Error();
}

}  // namespace

Result<std::shared_ptr<exporter::Logs>> NewLogsRequest(const Context&, const exporter::Settings& set,
                                                       RequestFromLogsFunc converter, RequestConsumeFunc push,
                                                       const std::vector<Option>& options) {
  if (Error e = CheckArguments(set, static_cast<bool>(converter), "nil RequestFromLogsFunc", static_cast<bool>(push))) {
    return e;
  }
  auto be = NewBaseExporter(set, pipeline::SignalLogs, std::move(push), options);
  if (!be.ok()) return be.error();
  std::shared_ptr<BaseExporter> base = std::move(be).value();
  BaseExporter* raw = base.get();
  auto c = consumer::NewLogs(
      [raw, converter = std::move(converter)](const Context& ctx, const plog::Logs& ld) -> Error {
        auto req = converter(ctx, ld);
        if (!req.ok()) {
          raw->Set.Logger.Error("Failed to convert logs. Dropping data.",
                                log::Int64("dropped_log_records", ld.LogRecordCount()), log::Err(req.error()));
          return consumererror::NewPermanent(req.error());
        }
        return raw->Send(ctx, *req);
      },
      base->ConsumerOptions);
  if (!c.ok()) return c.error();
  return std::shared_ptr<exporter::Logs>(std::make_shared<LogsExporter>(std::move(base), std::move(c).value()));
}

Result<std::shared_ptr<exporter::Traces>> NewTracesRequest(const Context&, const exporter::Settings& set,
                                                           RequestFromTracesFunc converter, RequestConsumeFunc push,
                                                           const std::vector<Option>& options) {
  if (Error e =
          CheckArguments(set, static_cast<bool>(converter), "nil RequestFromTracesFunc", static_cast<bool>(push))) {
    return e;
  }
  auto be = NewBaseExporter(set, pipeline::SignalTraces, std::move(push), options);
  if (!be.ok()) return be.error();
  std::shared_ptr<BaseExporter> base = std::move(be).value();
  BaseExporter* raw = base.get();
  auto c = consumer::NewTraces(
      [raw, converter = std::move(converter)](const Context& ctx, const ptrace::Traces& td) -> Error {
        auto req = converter(ctx, td);
        if (!req.ok()) {
          raw->Set.Logger.Error("Failed to convert traces. Dropping data.", log::Int64("dropped_spans", td.SpanCount()),
                                log::Err(req.error()));
          return consumererror::NewPermanent(req.error());
        }
        return raw->Send(ctx, *req);
      },
      base->ConsumerOptions);
  if (!c.ok()) return c.error();
  return std::shared_ptr<exporter::Traces>(std::make_shared<TracesExporter>(std::move(base), std::move(c).value()));
}

Result<std::shared_ptr<exporter::Metrics>> NewMetricsRequest(const Context&, const exporter::Settings& set,
                                                             RequestFromMetricsFunc converter, RequestConsumeFunc push,
                                                             const std::vector<Option>& options) {
  if (Error e =
          CheckArguments(set, static_cast<bool>(converter), "nil RequestFromMetricsFunc", static_cast<bool>(push))) {
    return e;
  }
  auto be = NewBaseExporter(set, pipeline::SignalMetrics, std::move(push), options);
  if (!be.ok()) return be.error();
  std::shared_ptr<BaseExporter> base = std::move(be).value();
  BaseExporter* raw = base.get();
  auto c = consumer::NewMetrics(
      [raw, converter = std::move(converter)](const Context& ctx, const pmetric::Metrics& md) -> Error {
        auto req = converter(ctx, md);
        if (!req.ok()) {
          raw->Set.Logger.Error("Failed to convert metrics. Dropping data.",
                                log::Int64("dropped_data_points", md.DataPointCount()), log::Err(req.error()));
          return consumererror::NewPermanent(req.error());
        }
        return raw->Send(ctx, *req);
      },
      base->ConsumerOptions);
  if (!c.ok()) return c.error();
  return std::shared_ptr<exporter::Metrics>(std::make_shared<MetricsExporter>(std::move(base), std::move(c).value()));
}

}  // namespace kes::exporterhelper::internal
