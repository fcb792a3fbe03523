#include "core/consumer/consumer.h"

#include "core/consumer/xconsumer.h"

namespace kes::consumer {

namespace {


class TracesFunc final : public Traces {
 public:
  TracesFunc(ConsumeTracesFunc fn, BaseImpl b) : fn_(std::move(fn)), b_(b) {}
  consumer::Capabilities Capabilities() const override { return b_.Cap; }
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override { return fn_(ctx, td); }

 private:
  ConsumeTracesFunc fn_;
  BaseImpl b_;
};

class MetricsFunc final : public Metrics {
 public:
  MetricsFunc(ConsumeMetricsFunc fn, BaseImpl b) : fn_(std::move(fn)), b_(b) {}
  consumer::Capabilities Capabilities() const override { return b_.Cap; }
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) override { return fn_(ctx, md); }

 private:
  ConsumeMetricsFunc fn_;
  BaseImpl b_;
};

class LogsFunc final : public Logs {
 public:
  LogsFunc(ConsumeLogsFunc fn, BaseImpl b) : fn_(std::move(fn)), b_(b) {}
  consumer::Capabilities Capabilities() const override { return b_.Cap; }
  Error ConsumeLogs(const Context& ctx, const plog::Logs& ld) override { return fn_(ctx, ld); }

 private:
  ConsumeLogsFunc fn_;
  BaseImpl b_;
};

class ProfilesFunc final : public xconsumer::Profiles {
 public:
  ProfilesFunc(xconsumer::ConsumeProfilesFunc fn, BaseImpl b) : fn_(std::move(fn)), b_(b) {}
  consumer::Capabilities Capabilities() const override { return b_.Cap; }
  Error ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) override { return fn_(ctx, pd); }

 private:
  xconsumer::ConsumeProfilesFunc fn_;
  BaseImpl b_;
};

}  // namespace

Option WithCapabilities(Capabilities cap) {
  return Option([cap](BaseImpl& b) { b.Cap = cap; });
}

BaseImpl NewBaseImpl(const std::vector<Option>& opts) {
  BaseImpl b;
  for (const auto& o : opts) o.apply(b);
  return b;
}

const Error& ErrNilFunc() {
  static const Error e = NewError("nil consumer func");
  return e;
}

Result<std::shared_ptr<Traces>> NewTraces(ConsumeTracesFunc consume, const std::vector<Option>& opts) {
  if (!consume) return ErrNilFunc();
  return std::shared_ptr<Traces>(std::make_shared<TracesFunc>(std::move(consume), NewBaseImpl(opts)));
}

Result<std::shared_ptr<Metrics>> NewMetrics(ConsumeMetricsFunc consume, const std::vector<Option>& opts) {
  if (!consume) return ErrNilFunc();
  return std::shared_ptr<Metrics>(std::make_shared<MetricsFunc>(std::move(consume), NewBaseImpl(opts)));
}

Result<std::shared_ptr<Logs>> NewLogs(ConsumeLogsFunc consume, const std::vector<Option>& opts) {
  if (!consume) return ErrNilFunc();
  return std::shared_ptr<Logs>(std::make_shared<LogsFunc>(std::move(consume), NewBaseImpl(opts)));
}

ConsumeTracesFunc BindTraces(std::shared_ptr<Traces> c) {
  return ConsumeTracesFunc([c = std::move(c)](const Context& ctx, const ptrace::Traces& td) { return c->ConsumeTraces(ctx, td); });
}
ConsumeMetricsFunc BindMetrics(std::shared_ptr<Metrics> c) {
  return ConsumeMetricsFunc(
      [c = std::move(c)](const Context& ctx, const pmetric::Metrics& md) { return c->ConsumeMetrics(ctx, md); });
}
ConsumeLogsFunc BindLogs(std::shared_ptr<Logs> c) {
  return ConsumeLogsFunc([c = std::move(c)](const Context& ctx, const plog::Logs& ld) { return c->ConsumeLogs(ctx, ld); });
}

}  // namespace kes::consumer

namespace kes::xconsumer {

Result<std::shared_ptr<Profiles>> NewProfiles(ConsumeProfilesFunc consume, const std::vector<consumer::Option>& opts) {
  if (!consume) return consumer::ErrNilFunc();
  return std::shared_ptr<Profiles>(
      std::make_shared<consumer::ProfilesFunc>(std::move(consume), consumer::NewBaseImpl(opts)));
}

ConsumeProfilesFunc BindProfiles(std::shared_ptr<Profiles> c) {
  return ConsumeProfilesFunc(
      [c = std::move(c)](const Context& ctx, const pprofile::Profiles& pd) { return c->ConsumeProfiles(ctx, pd); });
}

}  // namespace kes::xconsumer
