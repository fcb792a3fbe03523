#include "core/processor/processorhelper/processorhelper.h"

#include <chrono>
#include <string>
#include <string_view>

#include "core/telemetryapi/attribute.h"
#include "core/telemetryapi/trace.h"
#include "core/processor/processorhelper/internal/metadata/telemetry.h"

namespace kes::processorhelper {

namespace attr = telemetry::attribute;

const Error& ErrSkipRestOfPipeline() {
  static const Error err = NewError("sentinel error to skip processing data from the remainder of the pipeline");
  return err;
}

Option WithStart(component::StartFunc start) {
  return Option([start = std::move(start)](baseSettings& s) { s.StartFunc = start; });
}

Option WithShutdown(component::ShutdownFunc shutdown) {
  return Option([shutdown = std::move(shutdown)](baseSettings& s) { s.ShutdownFunc = shutdown; });
}

Option WithCapabilities(consumer::Capabilities capabilities) {
  return Option(
      [capabilities](baseSettings& s) { s.consumerOptions.push_back(consumer::WithCapabilities(capabilities)); });
}

baseSettings fromOptions(const std::vector<Option>& options) {
  baseSettings s;
  s.consumerOptions.push_back(consumer::WithCapabilities(consumer::Capabilities{.MutatesData = true}));
  for (const auto& o : options) o.apply(s);
  return s;
}

namespace {

using Clock = std::chrono::steady_clock;

// The processor's measurements: every one carries { processor, kes.signal }.
class obsReport {
 public:
  static Result<obsReport> newObsReport(const processor::Settings& set, std::string_view signal) {
    auto tb_result = metadata::NewTelemetryBuilder(set);
    if (!tb_result.ok()) return tb_result.error();
    auto tb = std::move(tb_result).value();
    obsReport r;
    r.attrs_ = attr::NewSet({attr::String("processor", set.ID.String()), attr::String("kes.signal", std::string(signal))});
    r.telemetryBuilder_ = std::move(tb);
    return r;
  }

  // Whether counting the items serves any reader.
  bool countsEnabled(const Context& ctx) const {
    return telemetryBuilder_->ProcessorIncomingItems->Enabled(ctx) ||
           telemetryBuilder_->ProcessorOutgoingItems->Enabled(ctx);
  }

  void recordInternalDuration(const Context& ctx, Clock::time_point start) const {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    telemetryBuilder_->ProcessorInternalDuration->Record(ctx, seconds, attrs_);
  }

  void recordInOut(const Context& ctx, int64_t incoming, int64_t outgoing) const {
    telemetryBuilder_->ProcessorIncomingItems->Add(ctx, incoming, attrs_);
    telemetryBuilder_->ProcessorOutgoingItems->Add(ctx, outgoing, attrs_);
  }

 private:
  attr::Set attrs_;
  std::shared_ptr<metadata::TelemetryBuilder> telemetryBuilder_;
};

struct TracesTraits {
  using Data = ptrace::Traces;
  using Base = processor::Traces;
  using Next = consumer::Traces;
  using Func = ProcessTracesFunc;
  static constexpr std::string_view kSignal = "traces";
  static constexpr std::string_view kNilFunc = "nil tracesFunc";
  static int64_t Count(const Data& d) { return d.SpanCount(); }
  static Error Forward(Next& next, const Context& ctx, const Data& d) { return next.ConsumeTraces(ctx, d); }
};

struct MetricsTraits {
  using Data = pmetric::Metrics;
  using Base = processor::Metrics;
  using Next = consumer::Metrics;
  using Func = ProcessMetricsFunc;
  static constexpr std::string_view kSignal = "metrics";
  static constexpr std::string_view kNilFunc = "nil metricsFunc";
  static int64_t Count(const Data& d) { return d.DataPointCount(); }
  static Error Forward(Next& next, const Context& ctx, const Data& d) { return next.ConsumeMetrics(ctx, d); }
};

struct LogsTraits {
  using Data = plog::Logs;
  using Base = processor::Logs;
  using Next = consumer::Logs;
  using Func = ProcessLogsFunc;
  static constexpr std::string_view kSignal = "logs";
  static constexpr std::string_view kNilFunc = "nil logsFunc";
  static int64_t Count(const Data& d) { return d.LogRecordCount(); }
  static Error Forward(Next& next, const Context& ctx, const Data& d) { return next.ConsumeLogs(ctx, d); }
};

// The part shared by the three signals. Read-only after construction.
template <class T>
class SignalProcessor : public T::Base {
 public:
  SignalProcessor(baseSettings settings, obsReport obs, std::vector<attr::KeyValue> event_attrs,
                  std::shared_ptr<typename T::Next> next, typename T::Func fn)
      : startFunc_(std::move(settings.StartFunc)),
        shutdownFunc_(std::move(settings.ShutdownFunc)),
        capabilities_(consumer::NewBaseImpl(settings.consumerOptions).Cap),
        obs_(std::move(obs)),
        eventAttrs_(std::move(event_attrs)),
        next_(std::move(next)),
        fn_(std::move(fn)) {}

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    return startFunc_.Start(ctx, host);
  }
  Error Shutdown(const Context& ctx) override { return shutdownFunc_.Shutdown(ctx); }
  consumer::Capabilities Capabilities() const override { return capabilities_; }

 protected:
  Error Consume(const Context& ctx, const typename T::Data& data) {
    auto span = telemetry::SpanFromContext(ctx);
    span->AddEvent("Start processing.", eventAttrs_);
    const Clock::time_point start = Clock::now();
    const bool count = obs_.countsEnabled(ctx);
    const int64_t incoming = count ? T::Count(data) : 0;

    Result<typename T::Data> out = fn_(ctx, data);

    obs_.recordInternalDuration(ctx, start);
    span->AddEvent("End processing.", eventAttrs_);
    if (!out.ok()) {
      obs_.recordInOut(ctx, incoming, 0);
      if (errors::Is(out.error(), ErrSkipRestOfPipeline())) return Error();
      return out.error();
    }
    obs_.recordInOut(ctx, incoming, count ? T::Count(*out) : 0);
    return T::Forward(*next_, ctx, *out);
  }

 private:
  component::StartFunc startFunc_;
  component::ShutdownFunc shutdownFunc_;
  consumer::Capabilities capabilities_;
  obsReport obs_;
  std::vector<attr::KeyValue> eventAttrs_;
  std::shared_ptr<typename T::Next> next_;
  typename T::Func fn_;
};

class tracesProcessor final : public SignalProcessor<TracesTraits> {
 public:
  using SignalProcessor::SignalProcessor;
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override { return Consume(ctx, td); }
};

class metricsProcessor final : public SignalProcessor<MetricsTraits> {
 public:
  using SignalProcessor::SignalProcessor;
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) override { return Consume(ctx, md); }
};

class logsProcessor final : public SignalProcessor<LogsTraits> {
 public:
  using SignalProcessor::SignalProcessor;
  Error ConsumeLogs(const Context& ctx, const plog::Logs& ld) override { return Consume(ctx, ld); }
};

template <class P, class T>
Result<std::shared_ptr<typename T::Base>> newProcessor(const processor::Settings& set,
                                                       std::shared_ptr<typename T::Next> next, typename T::Func fn,
                                                       const std::vector<Option>& options) {
  if (!fn) return NewError(std::string(T::kNilFunc));
  auto obs = obsReport::newObsReport(set, T::kSignal);
  if (!obs.ok()) return obs.error();
  std::vector<attr::KeyValue> event_attrs = {attr::String("processor", set.ID.String())};
  return std::shared_ptr<typename T::Base>(std::make_shared<P>(fromOptions(options), std::move(obs).value(),
                                                               std::move(event_attrs), std::move(next),
                                                               std::move(fn)));
}

}  // namespace

Result<std::shared_ptr<processor::Traces>> NewTraces(const Context&, const processor::Settings& set,
                                                     const component::ConfigPtr&,
                                                     std::shared_ptr<consumer::Traces> next, ProcessTracesFunc fn,
                                                     const std::vector<Option>& options) {
  return newProcessor<tracesProcessor, TracesTraits>(set, std::move(next), std::move(fn), options);
}

Result<std::shared_ptr<processor::Metrics>> NewMetrics(const Context&, const processor::Settings& set,
                                                       const component::ConfigPtr&,
                                                       std::shared_ptr<consumer::Metrics> next,
                                                       ProcessMetricsFunc fn, const std::vector<Option>& options) {
  return newProcessor<metricsProcessor, MetricsTraits>(set, std::move(next), std::move(fn), options);
}

Result<std::shared_ptr<processor::Logs>> NewLogs(const Context&, const processor::Settings& set,
                                                 const component::ConfigPtr&, std::shared_ptr<consumer::Logs> next,
                                                 ProcessLogsFunc fn, const std::vector<Option>& options) {
  return newProcessor<logsProcessor, LogsTraits>(set, std::move(next), std::move(fn), options);
}

}  // namespace kes::processorhelper
