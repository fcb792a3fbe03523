// Exporters of one signal over the base exporter: each container the pipeline hands over is
// converted into a request and sent through the sender chain.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/consumer/consumer.h"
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

// What every signal's exporter over a base exporter shares: its lifecycle is the base exporter's
// and its capabilities are its consumer's. A signal's exporter adds its consume call, handed to c_.
template <class Iface, class Consumer>
class SignalExporterBase : public Iface {
 public:
  SignalExporterBase(std::shared_ptr<BaseExporter> be, std::shared_ptr<Consumer> c)
      : be_(std::move(be)), c_(std::move(c)) {}
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    return be_->Start(ctx, host);
  }
  Error Shutdown(const Context& ctx) override { return be_->Shutdown(ctx); }
  consumer::Capabilities Capabilities() const override { return c_->Capabilities(); }

 protected:
  std::shared_ptr<BaseExporter> be_;
  std::shared_ptr<Consumer> c_;
};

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
