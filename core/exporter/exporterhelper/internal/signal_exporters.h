// Exporters of one signal over the base exporter: each container the pipeline hands over is
// converted into a request and sent through the sender chain.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/consumer/consumer.h"
#include "core/consumer/consumererror/consumererror.h"
#include "core/consumer/signal.h"
#include "core/exporter/exporter.h"
#include "core/exporter/exporterhelper/internal/base_exporter.h"
#include "core/log/field.h"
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

// The exporter of one signal over a base exporter: its lifecycle is the base exporter's, its
// capabilities and its consume call are its consumer's. Interface is the signal's exporter
// interface.
template <class Data, class Interface>
class SignalExporter final : public consumer::ConsumerOf<Data, SignalExporter<Data, Interface>, Interface> {
 public:
  using Traits = consumer::SignalTraits<Data>;

  SignalExporter(std::shared_ptr<BaseExporter> be, std::shared_ptr<typename Traits::Consumer> c)
      : be_(std::move(be)), c_(std::move(c)) {}
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    return be_->Start(ctx, host);
  }
  Error Shutdown(const Context& ctx) override { return be_->Shutdown(ctx); }
  consumer::Capabilities Capabilities() const override { return c_->Capabilities(); }
  Error ConsumeData(const Context& ctx, const Data& d) { return Traits::Consume(*c_, ctx, d); }

 private:
  std::shared_ptr<BaseExporter> be_;
  std::shared_ptr<typename Traits::Consumer> c_;
};

// The request exporter of one signal: fails with "nil logger", "nil <converter_name>" or "nil
// RequestConsumeFunc" when one is missing. A conversion failure is logged ("Failed to convert
// <signal>. Dropping data." with the dropped count under dropped_key) and returned as a permanent
// error.
template <class Data, class Interface>
Result<std::shared_ptr<Interface>> NewSignalRequest(const exporter::Settings& set,
                                                    RequestConverterFunc<Data> converter, RequestConsumeFunc push,
                                                    const std::vector<Option>& options,
                                                    std::string_view converter_name, const char* dropped_key) {
  using Traits = consumer::SignalTraits<Data>;
  if (!set.Logger.Core()) return NewError("nil logger");
  if (!converter) return NewError("nil " + std::string(converter_name));
  if (!push) return NewError("nil RequestConsumeFunc");
  auto be = NewBaseExporter(set, Traits::kSignal, std::move(push), options);
  if (!be.ok()) return be.error();
  std::shared_ptr<BaseExporter> base = std::move(be).value();
  // The exporter owns the base exporter, and the consumer lives inside the exporter.
  BaseExporter* raw = base.get();
  auto c = Traits::NewConsumer(
      [raw, converter = std::move(converter), dropped_key](const Context& ctx, const Data& d) -> Error {
        auto req = converter(ctx, d);
        if (!req.ok()) {
          raw->Set.Logger.Error("Failed to convert " + std::string(Traits::kName) + ". Dropping data.",
                                log::Int64(dropped_key, Traits::ItemCount(d)), log::Err(req.error()));
          return consumererror::NewPermanent(req.error());
        }
        return raw->Send(ctx, *req);
      },
      base->ConsumerOptions);
  if (!c.ok()) return c.error();
  return std::shared_ptr<Interface>(
      std::make_shared<SignalExporter<Data, Interface>>(std::move(base), std::move(c).value()));
}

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
