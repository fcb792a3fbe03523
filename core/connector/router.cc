#include "core/connector/router.h"

#include "core/connector/router_impl.h"

namespace kes::connector {

namespace internal {

class TracesRouter final : public TracesRouterAndConsumer {
 public:
  explicit TracesRouter(const std::map<pipeline::ID, std::shared_ptr<consumer::Traces>>& consumers)
      : base_(&fanoutconsumer::NewTraces, consumers), all_(base_.All()) {}

  consumer::Capabilities Capabilities() const override { return all_->Capabilities(); }
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override { return all_->ConsumeTraces(ctx, td); }
  Result<std::shared_ptr<consumer::Traces>> Consumer(const std::vector<pipeline::ID>& ids) const override {
    return base_.Consumer(ids);
  }
  std::vector<pipeline::ID> PipelineIDs() const override { return base_.PipelineIDs(); }

 private:
  BaseRouter<consumer::Traces> base_;
  std::shared_ptr<consumer::Traces> all_;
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
  return std::make_shared<internal::TracesRouter>(consumers);
}

std::shared_ptr<LogsRouterAndConsumer> NewLogsRouter(
    const std::map<pipeline::ID, std::shared_ptr<consumer::Logs>>& consumers) {
  return std::make_shared<internal::LogsRouter>(consumers);
}

}  // namespace kes::connector
