/*
 * Implements one router for each signal as a thin shell around BaseRouter. The constructor copies
 * the pipeline map into the base and builds the fan-out over all pipelines once; plain consume
 * calls and the capabilities go to that stored fan-out. Consumer instead asks the base for a new
 * selection on each call. The functions at the end return the routers as their public interfaces,
 * so callers do not see the concrete classes.
 */
#include "core/connector/router.h"

#include "core/connector/router_impl.h"

namespace kes::connector {

namespace internal {

// The pattern for the other three routers, which differ only in the signal's types and in the
// fan-out function handed to the base.
class TracesRouter final : public TracesRouterAndConsumer {
 public:
  // The map arrives by reference and the base takes it by value, so this is where the router gets
  // its own copy; later changes to the caller's map do not reach it.
  explicit TracesRouter(const std::map<pipeline::ID, std::shared_ptr<consumer::Traces>>& consumers)
      : base_(&fanoutconsumer::NewTraces, consumers), all_(base_.All()) {}

  // Answers for the fan-out over all pipelines, not for a selection obtained from Consumer, whose
  // capabilities may differ.
  consumer::Capabilities Capabilities() const override { return all_->Capabilities(); }
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override { return all_->ConsumeTraces(ctx, td); }
  Result<std::shared_ptr<consumer::Traces>> Consumer(const std::vector<pipeline::ID>& ids) const override {
    return base_.Consumer(ids);
  }
  std::vector<pipeline::ID> PipelineIDs() const override { return base_.PipelineIDs(); }

 private:
  // Must stay declared before all_: members are initialised in declaration order, and all_ is
  // built by calling base_.All().
  BaseRouter<consumer::Traces> base_;
  // Kept so that a consume call does not have to rebuild the fan-out for every batch.
  std::shared_ptr<consumer::Traces> all_;
};

class MetricsRouter final : public MetricsRouterAndConsumer {
 public:
  explicit MetricsRouter(const std::map<pipeline::ID, std::shared_ptr<consumer::Metrics>>& consumers)
      : base_(&fanoutconsumer::NewMetrics, consumers), all_(base_.All()) {}

  consumer::Capabilities Capabilities() const override { return all_->Capabilities(); }
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) override {
    return all_->ConsumeMetrics(ctx, md);
  }
  Result<std::shared_ptr<consumer::Metrics>> Consumer(const std::vector<pipeline::ID>& ids) const override {
    return base_.Consumer(ids);
  }
  std::vector<pipeline::ID> PipelineIDs() const override { return base_.PipelineIDs(); }

 private:
  BaseRouter<consumer::Metrics> base_;
  std::shared_ptr<consumer::Metrics> all_;
};

// Sits in this namespace with the others although its interface belongs to xconnector; that
// interface names this class as its friend.
class ProfilesRouter final : public xconnector::ProfilesRouterAndConsumer {
 public:
  explicit ProfilesRouter(const std::map<pipeline::ID, std::shared_ptr<xconsumer::Profiles>>& consumers)
      : base_(&fanoutconsumer::NewProfiles, consumers), all_(base_.All()) {}

  consumer::Capabilities Capabilities() const override { return all_->Capabilities(); }
  Error ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) override {
    return all_->ConsumeProfiles(ctx, pd);
  }
  Result<std::shared_ptr<xconsumer::Profiles>> Consumer(const std::vector<pipeline::ID>& ids) const override {
    return base_.Consumer(ids);
  }
  std::vector<pipeline::ID> PipelineIDs() const override { return base_.PipelineIDs(); }

 private:
  BaseRouter<xconsumer::Profiles> base_;
  std::shared_ptr<xconsumer::Profiles> all_;
};

class LogsRouter final : public LogsRouterAndConsumer {
 public:
  explicit LogsRouter(const std::map<pipeline::ID, std::shared_ptr<consumer::Logs>>& consumers)
      : base_(&fanoutconsumer::NewLogs, consumers), all_(base_.All()) {}

  consumer::Capabilities Capabilities() const override { return all_->Capabilities(); }
  Error ConsumeLogs(const Context& ctx, const plog::Logs& ld) override { return all_->ConsumeLogs(ctx, ld); }
  Result<std::shared_ptr<consumer::Logs>> Consumer(const std::vector<pipeline::ID>& ids) const override {
    return base_.Consumer(ids);
  }
  std::vector<pipeline::ID> PipelineIDs() const override { return base_.PipelineIDs(); }

 private:
  BaseRouter<consumer::Logs> base_;
  std::shared_ptr<consumer::Logs> all_;
};

}  // namespace internal

std::shared_ptr<TracesRouterAndConsumer> NewTracesRouter(
    const std::map<pipeline::ID, std::shared_ptr<consumer::Traces>>& consumers) {
  // The interface's constructor is private and open only to its friend, the internal router, so
  // callers obtain a router through this function.
  return std::make_shared<internal::TracesRouter>(consumers);
}

std::shared_ptr<MetricsRouterAndConsumer> NewMetricsRouter(
    const std::map<pipeline::ID, std::shared_ptr<consumer::Metrics>>& consumers) {
  return std::make_shared<internal::MetricsRouter>(consumers);
}

std::shared_ptr<LogsRouterAndConsumer> NewLogsRouter(
    const std::map<pipeline::ID, std::shared_ptr<consumer::Logs>>& consumers) {
  return std::make_shared<internal::LogsRouter>(consumers);
}

}  // namespace kes::connector

namespace kes::xconnector {

std::shared_ptr<ProfilesRouterAndConsumer> NewProfilesRouter(
    const std::map<pipeline::ID, std::shared_ptr<xconsumer::Profiles>>& consumers) {
  return std::make_shared<connector::internal::ProfilesRouter>(consumers);
}

}  // namespace kes::xconnector
