/*
 * Lets a consumer be presented with chosen capabilities while its data path stays as it was. The
 * public functions, one per signal, pass their wrapper class to Wrap, which decides whether a
 * wrapper is needed at all. A wrapper answers Capabilities from its stored value and sends batches
 * on to the consumer it holds, returning that consumer's error as it is. There are four classes
 * because each signal has its own interface and Consume method.
 */
#include "core/service/internal/capabilityconsumer/capabilityconsumer.h"

#include <utility>

namespace kes::service::capabilityconsumer {

namespace {

// The stored capabilities are set at construction and do not follow later changes in the wrapped
// consumer. The shared pointer keeps that consumer alive as long as the wrapper.
class CapTraces final : public consumer::Traces {
 public:
  CapTraces(std::shared_ptr<consumer::Traces> next, consumer::Capabilities cap) : next_(std::move(next)), cap_(cap) {}
  consumer::Capabilities Capabilities() const override { return cap_; }
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override { return next_->ConsumeTraces(ctx, td); }

 private:
  std::shared_ptr<consumer::Traces> next_;
  consumer::Capabilities cap_;
};

class CapMetrics final : public consumer::Metrics {
 public:
  CapMetrics(std::shared_ptr<consumer::Metrics> next, consumer::Capabilities cap) : next_(std::move(next)), cap_(cap) {}
  consumer::Capabilities Capabilities() const override { return cap_; }
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) override {
    return next_->ConsumeMetrics(ctx, md);
  }

 private:
  std::shared_ptr<consumer::Metrics> next_;
  consumer::Capabilities cap_;
};

class CapLogs final : public consumer::Logs {
 public:
  CapLogs(std::shared_ptr<consumer::Logs> next, consumer::Capabilities cap) : next_(std::move(next)), cap_(cap) {}
  consumer::Capabilities Capabilities() const override { return cap_; }
  Error ConsumeLogs(const Context& ctx, const plog::Logs& ld) override { return next_->ConsumeLogs(ctx, ld); }

 private:
  std::shared_ptr<consumer::Logs> next_;
  consumer::Capabilities cap_;
};

class CapProfiles final : public xconsumer::Profiles {
 public:
  CapProfiles(std::shared_ptr<xconsumer::Profiles> next, consumer::Capabilities cap)
      : next_(std::move(next)), cap_(cap) {}
  consumer::Capabilities Capabilities() const override { return cap_; }
  Error ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) override {
    return next_->ConsumeProfiles(ctx, pd);
  }

 private:
  std::shared_ptr<xconsumer::Profiles> next_;
  consumer::Capabilities cap_;
};

// Wrapper is named by the caller and C is deduced from next. next must not be null, since its
// capabilities are read straight away.
template <class Wrapper, class C>
std::shared_ptr<C> Wrap(std::shared_ptr<C> next, consumer::Capabilities cap) {
  // Returning the same pointer spares an extra call per batch. If next reports no mutation, asking
  // for no mutation gives next back, while asking for mutation gives a wrapper.
  if (next->Capabilities() == cap) return next;
  // next may be moved from here because the comparison above has already finished with it.
  return std::make_shared<Wrapper>(std::move(next), cap);
}

}  // namespace

std::shared_ptr<consumer::Traces> NewTraces(std::shared_ptr<consumer::Traces> next, consumer::Capabilities cap) {
  return Wrap<CapTraces>(std::move(next), cap);
}
std::shared_ptr<consumer::Metrics> NewMetrics(std::shared_ptr<consumer::Metrics> next, consumer::Capabilities cap) {
  return Wrap<CapMetrics>(std::move(next), cap);
}
std::shared_ptr<consumer::Logs> NewLogs(std::shared_ptr<consumer::Logs> next, consumer::Capabilities cap) {
  return Wrap<CapLogs>(std::move(next), cap);
}
std::shared_ptr<xconsumer::Profiles> NewProfiles(std::shared_ptr<xconsumer::Profiles> next,
                                                 consumer::Capabilities cap) {
  return Wrap<CapProfiles>(std::move(next), cap);
}

}  // namespace kes::service::capabilityconsumer
