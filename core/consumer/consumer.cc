/*
 * Turns functions into consumers and consumers back into functions. The constructors for the four
 * signals go through NewFunc, which refuses an empty function and otherwise wraps it in a
 * FuncConsumer whose capabilities come from applying the options once. SignalTraits links a data
 * type to its consumer interface, so one template serves the four signals.
 */
#include "core/consumer/consumer.h"

#include "core/consumer/signal.h"
#include "core/consumer/xconsumer.h"

namespace kes::consumer {

namespace {

// A consumer of one signal that calls a function.
template <class Data>
class FuncConsumer final : public ConsumerOf<Data, FuncConsumer<Data>> {
 public:
  FuncConsumer(ConsumeFunc<Data> fn, BaseImpl b) : fn_(std::move(fn)), b_(b) {}
  consumer::Capabilities Capabilities() const override { return b_.cap; }
  // Not an override: ConsumerOf, given this class as a template argument, has to route the
  // signal's own call, such as ConsumeLogs, to it. fn_ is called unchecked because NewFunc has
  // already refused an empty one.
  Error ConsumeData(const Context& ctx, const Data& d) { return fn_(ctx, d); }

 private:
  ConsumeFunc<Data> fn_;
  BaseImpl b_;
};

template <class Data>
Result<std::shared_ptr<typename SignalTraits<Data>::Consumer>> NewFunc(ConsumeFunc<Data> consume,
                                                                        const std::vector<Option>& opts) {
  if (!consume) return ErrNilFunc();
  // Converted to the interface pointer first, so that Result is built from its exact value type.
  return std::shared_ptr<typename SignalTraits<Data>::Consumer>(
      std::make_shared<FuncConsumer<Data>>(std::move(consume), NewBaseImpl(opts)));
}

}  // namespace

Option WithCapabilities(Capabilities cap) {
  return Option([cap](BaseImpl& b) { b.cap = cap; });
}

BaseImpl NewBaseImpl(const std::vector<Option>& opts) {
  BaseImpl b;
  // Each option overwrites what earlier ones set: MutatesData true followed by false ends as
  // false.
  for (const auto& o : opts) o.Apply(b);
  return b;
}

const Error& ErrNilFunc() {
  // Built once, on first use, so callers get the same error and can compare against it.
  static const Error e = NewError("nil consumer func");
  return e;
}

Result<std::shared_ptr<Traces>> NewTraces(ConsumeTracesFunc consume, const std::vector<Option>& opts) {
  return NewFunc(std::move(consume), opts);
}

Result<std::shared_ptr<Metrics>> NewMetrics(ConsumeMetricsFunc consume, const std::vector<Option>& opts) {
  return NewFunc(std::move(consume), opts);
}

Result<std::shared_ptr<Logs>> NewLogs(ConsumeLogsFunc consume, const std::vector<Option>& opts) {
  return NewFunc(std::move(consume), opts);
}

ConsumeTracesFunc BindTraces(std::shared_ptr<Traces> c) { return SignalTraits<ptrace::Traces>::Bind(std::move(c)); }
ConsumeMetricsFunc BindMetrics(std::shared_ptr<Metrics> c) {
  return SignalTraits<pmetric::Metrics>::Bind(std::move(c));
}
ConsumeLogsFunc BindLogs(std::shared_ptr<Logs> c) { return SignalTraits<plog::Logs>::Bind(std::move(c)); }

}  // namespace kes::consumer

namespace kes::xconsumer {

Result<std::shared_ptr<Profiles>> NewProfiles(ConsumeProfilesFunc consume, const std::vector<consumer::Option>& opts) {
  // NewFunc sits in an unnamed namespace, so this definition has to stay in the same source file.
  return consumer::NewFunc(std::move(consume), opts);
}

ConsumeProfilesFunc BindProfiles(std::shared_ptr<Profiles> c) {
  return consumer::SignalTraits<pprofile::Profiles>::Bind(std::move(c));
}

}  // namespace kes::xconsumer
