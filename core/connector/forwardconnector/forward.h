// The forward connector's instances: each passes the context and the batch to the next consumer
// of its signal and returns that consumer's result unchanged. They hold no state of their own, so
// concurrent calls pass straight through; start and shutdown do nothing.
#pragma once

#include <memory>
#include <utility>

#include "core/connector/connector.h"
#include "core/connector/xconnector.h"

namespace kes::forwardconnector {

// What every instance shares: no mutation, nothing to start or stop.
template <class Base>
class ForwardBase : public Base {
 public:
  consumer::Capabilities Capabilities() const final { return consumer::Capabilities{.MutatesData = false}; }
  Error Start(const Context&, const std::shared_ptr<component::Host>&) final { return Error(); }
  Error Shutdown(const Context&) final { return Error(); }
};

class ForwardTraces final : public ForwardBase<connector::Traces> {
 public:
  explicit ForwardTraces(std::shared_ptr<consumer::Traces> next) : next_(std::move(next)) {}
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override { return next_->ConsumeTraces(ctx, td); }

 private:
  const std::shared_ptr<consumer::Traces> next_;
};

class ForwardMetrics final : public ForwardBase<connector::Metrics> {
 public:
  explicit ForwardMetrics(std::shared_ptr<consumer::Metrics> next) : next_(std::move(next)) {}
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) override {
    return next_->ConsumeMetrics(ctx, md);
  }

 private:
  const std::shared_ptr<consumer::Metrics> next_;
};

class ForwardLogs final : public ForwardBase<connector::Logs> {
 public:
  explicit ForwardLogs(std::shared_ptr<consumer::Logs> next) : next_(std::move(next)) {}
  Error ConsumeLogs(const Context& ctx, const plog::Logs& ld) override { return next_->ConsumeLogs(ctx, ld); }

 private:
  const std::shared_ptr<consumer::Logs> next_;
};

class ForwardProfiles final : public ForwardBase<xconnector::Profiles> {
 public:
  explicit ForwardProfiles(std::shared_ptr<xconsumer::Profiles> next) : next_(std::move(next)) {}
  Error ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) override {
    return next_->ConsumeProfiles(ctx, pd);
  }

 private:
  const std::shared_ptr<xconsumer::Profiles> next_;
};

}  // namespace kes::forwardconnector
