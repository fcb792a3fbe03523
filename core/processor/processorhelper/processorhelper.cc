/*
 * Wraps a processing function in a processor that measures it and passes its result to the next
 * consumer. The three public constructors feed one template, which refuses an empty function,
 * creates the instruments, applies the options and builds the processor. A consume call then
 * counts the input, runs the function, records the measurements and hands the result on; an error
 * from the function ends the call before the next consumer is reached.
 */
#include "core/processor/processorhelper/processorhelper.h"

#include <chrono>
#include <string>
#include <string_view>

#include "core/consumer/signal.h"
#include "core/telemetryapi/attribute.h"
#include "core/telemetryapi/trace.h"
#include "core/processor/processorhelper/internal/metadata/telemetry.h"

namespace kes::processorhelper {

namespace attr = telemetry::attribute;

// The function-local static is initialised once, even when the first calls are concurrent, so a
// processing function returns the same value that ConsumeData tests for.
const Error& ErrSkipRestOfPipeline() {
  static const Error err = NewError("sentinel error to skip processing data from the remainder of the pipeline");
  return err;
}

// The captured function is copied into the settings and not moved, so one Option can be applied to
// several settings. A second WithStart replaces the first.
Option WithStart(component::StartFunc start) {
  return Option([start = std::move(start)](BaseSettings& s) { s.start_func = start; });
}

Option WithShutdown(component::ShutdownFunc shutdown) {
  return Option([shutdown = std::move(shutdown)](BaseSettings& s) { s.shutdown_func = shutdown; });
}

// Appends instead of replacing: with MutatesData = false the list holds the default true, then
// false, and the later entry decides.
Option WithCapabilities(consumer::Capabilities capabilities) {
  return Option(
      [capabilities](BaseSettings& s) { s.consumer_options.push_back(consumer::WithCapabilities(capabilities)); });
}

BaseSettings FromOptions(const std::vector<Option>& options) {
  BaseSettings s;
  s.consumer_options.push_back(consumer::WithCapabilities(consumer::Capabilities{.MutatesData = true}));
  for (const auto& o : options) o.Apply(s);
  return s;
}

namespace {

using Clock = std::chrono::steady_clock;

// The processor's measurements: every one carries { processor, kes.signal }.
class ObsReport {
 public:
  // A refused instrument creation is returned before anything else is set up. The attribute set is
  // the same for every measurement of the instance, so it is built once here and not on each call.
  static Result<ObsReport> NewObsReport(const processor::Settings& set, std::string_view signal) {
    auto tb_result = metadata::NewTelemetryBuilder(set);
    if (!tb_result.ok()) return tb_result.error();
    auto tb = std::move(tb_result).value();
    ObsReport r;
    r.attrs_ = attr::NewSet({attr::String("processor", set.ID.String()), attr::String("kes.signal", std::string(signal))});
    r.telemetry_builder_ = std::move(tb);
    return r;
  }

  // Whether counting the items serves any reader.
  bool CountsEnabled(const Context& ctx) const {
    // One enabled counter is enough, since a single answer governs both the incoming and the
    // outgoing count.
    return telemetry_builder_->ProcessorIncomingItems->Enabled(ctx) ||
           telemetry_builder_->ProcessorOutgoingItems->Enabled(ctx);
  }

  // The clock is steady, so a change of the system time cannot distort the difference. A
  // duration<double> counts in seconds, the unit of the histogram: 250 ms is recorded as 0.25.
  void RecordInternalDuration(const Context& ctx, Clock::time_point start) const {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    telemetry_builder_->ProcessorInternalDuration->Record(ctx, seconds, attrs_);
  }

  // Adds to both counters even when an amount is 0, so a processor that has dropped everything
  // still reports an outgoing value of 0.
  void RecordInOut(const Context& ctx, int64_t incoming, int64_t outgoing) const {
    telemetry_builder_->ProcessorIncomingItems->Add(ctx, incoming, attrs_);
    telemetry_builder_->ProcessorOutgoingItems->Add(ctx, outgoing, attrs_);
  }

 private:
  attr::Set attrs_;
  std::shared_ptr<metadata::TelemetryBuilder> telemetry_builder_;
};

// The processor interface of each signal.
template <class Data>
struct ProcessorOf;
// The primary template is only declared, so a data type without a specialisation here fails to
// compile.
template <>
struct ProcessorOf<ptrace::Traces> {
  using Type = processor::Traces;
};
template <>
struct ProcessorOf<pmetric::Metrics> {
  using Type = processor::Metrics;
};
template <>
struct ProcessorOf<plog::Logs> {
  using Type = processor::Logs;
};

template <class Data>
using Traits = consumer::SignalTraits<Data>;

// The processor of one signal. Read-only after construction.
template <class Data>
class SignalProcessor final
    : public consumer::ConsumerOf<Data, SignalProcessor<Data>,
                                  internal::ProcessorBase<typename ProcessorOf<Data>::Type>> {
 public:
  using Base = consumer::ConsumerOf<Data, SignalProcessor<Data>,
                                    internal::ProcessorBase<typename ProcessorOf<Data>::Type>>;

  SignalProcessor(BaseSettings settings, ObsReport obs, std::vector<attr::KeyValue> event_attrs,
                  std::shared_ptr<typename Traits<Data>::Consumer> next, ProcessFunc<Data> fn)
      : Base(std::move(settings)),
        obs_(std::move(obs)),
        event_attrs_(std::move(event_attrs)),
        next_(std::move(next)),
        fn_(std::move(fn)) {}

  // Reached through the signal's own consume method, which the base supplies. If ten items come in
  // and the function returns four, the counters grow by 10 and 4 and the next consumer gets the
  // four. Its error is returned unchanged, and by then the four are already counted as outgoing.
  Error ConsumeData(const Context& ctx, const Data& data) {
    auto span = telemetry::SpanFromContext(ctx);
    span->AddEvent("Start processing.", event_attrs_);
    const Clock::time_point start = Clock::now();
    // Asked once per call, so both counts follow the same decision. When it is false the
    // containers are not counted and zeros are recorded.
    const bool count = obs_.CountsEnabled(ctx);
    const int64_t incoming = count ? Traits<Data>::ItemCount(data) : 0;

    Result<Data> out = fn_(ctx, data);

    // The duration and the end event come before the error check, so failed and skipped calls are
    // observed like successful ones.
    obs_.RecordInternalDuration(ctx, start);
    span->AddEvent("End processing.", event_attrs_);
    if (!out.ok()) {
      obs_.RecordInOut(ctx, incoming, 0);
      // Is also matches a wrapped sentinel. The caller then sees success, although nothing was
      // handed on.
      if (errors::Is(out.error(), ErrSkipRestOfPipeline())) return Error();
      return out.error();
    }
    // The result is counted before it is handed on, because the next consumer may change the
    // container.
    obs_.RecordInOut(ctx, incoming, count ? Traits<Data>::ItemCount(*out) : 0);
    return Traits<Data>::Consume(*next_, ctx, *out);
  }

 private:
  ObsReport obs_;
  // Names only the processor; the signal is an attribute of the measurements, not of the span
  // events.
  std::vector<attr::KeyValue> event_attrs_;
  std::shared_ptr<typename Traits<Data>::Consumer> next_;
  // Called without a lock from concurrent consume calls, so state captured by the function needs
  // its own protection.
  ProcessFunc<Data> fn_;
};

template <class Data>
Result<std::shared_ptr<typename ProcessorOf<Data>::Type>> NewProcessor(
    const processor::Settings& set, std::shared_ptr<typename Traits<Data>::Consumer> next, ProcessFunc<Data> fn,
    const std::vector<Option>& options) {
  // Checked first, so no instruments are created for a processor that cannot work. For traces the
  // text is "nil tracesFunc".
  if (!fn) return NewError("nil " + std::string(Traits<Data>::kName) + "Func");
  auto obs = ObsReport::NewObsReport(set, Traits<Data>::kName);
  if (!obs.ok()) return obs.error();
  std::vector<attr::KeyValue> event_attrs = {attr::String("processor", set.ID.String())};
  return std::shared_ptr<typename ProcessorOf<Data>::Type>(std::make_shared<SignalProcessor<Data>>(
      FromOptions(options), std::move(obs).value(), std::move(event_attrs), std::move(next), std::move(fn)));
}

}  // namespace

Result<std::shared_ptr<processor::Traces>> NewTraces(const Context&, const processor::Settings& set,
                                                     const component::ConfigPtr&,
                                                     std::shared_ptr<consumer::Traces> next, ProcessTracesFunc fn,
                                                     const std::vector<Option>& options) {
  return NewProcessor<ptrace::Traces>(set, std::move(next), std::move(fn), options);
}

Result<std::shared_ptr<processor::Metrics>> NewMetrics(const Context&, const processor::Settings& set,
                                                       const component::ConfigPtr&,
                                                       std::shared_ptr<consumer::Metrics> next,
                                                       ProcessMetricsFunc fn, const std::vector<Option>& options) {
  return NewProcessor<pmetric::Metrics>(set, std::move(next), std::move(fn), options);
}

Result<std::shared_ptr<processor::Logs>> NewLogs(const Context&, const processor::Settings& set,
                                                 const component::ConfigPtr&, std::shared_ptr<consumer::Logs> next,
                                                 ProcessLogsFunc fn, const std::vector<Option>& options) {
  return NewProcessor<plog::Logs>(set, std::move(next), std::move(fn), options);
}

}  // namespace kes::processorhelper
