#include "core/internal/fanoutconsumer/fanoutconsumer.h"

#include "core/internal/fanoutconsumer/fanout_impl.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::fanoutconsumer {

namespace {

class TracesFanOut;
class MetricsFanOut;
class LogsFanOut;
class ProfilesFanOut;

struct TracesTraits {
  using Consumer = consumer::Traces;
  using Data = ptrace::Traces;
  using FanOut = TracesFanOut;
  static Data New() { return ptrace::NewTraces(); }
  static Error Consume(Consumer& c, const Context& ctx, const Data& d) { return c.ConsumeTraces(ctx, d); }
};

struct MetricsTraits {
  using Consumer = consumer::Metrics;
  using Data = pmetric::Metrics;
  using FanOut = MetricsFanOut;
  static Data New() { return pmetric::NewMetrics(); }
  static Error Consume(Consumer& c, const Context& ctx, const Data& d) { return c.ConsumeMetrics(ctx, d); }
};

struct ProfilesTraits {
  using Consumer = xconsumer::Profiles;
  using Data = pprofile::Profiles;
  using FanOut = ProfilesFanOut;
  static Data New() { return pprofile::NewProfiles(); }
  static Error Consume(Consumer& c, const Context& ctx, const Data& d) { return c.ConsumeProfiles(ctx, d); }
};

struct LogsTraits {
  using Consumer = consumer::Logs;
  using Data = plog::Logs;
  using FanOut = LogsFanOut;
  static Data New() { return plog::NewLogs(); }
  static Error Consume(Consumer& c, const Context& ctx, const Data& d) { return c.ConsumeLogs(ctx, d); }
};

class TracesFanOut final : public consumer::Traces {
 public:
  explicit TracesFanOut(std::vector<std::shared_ptr<consumer::Traces>> cs) : impl_(std::move(cs)) {}
  consumer::Capabilities Capabilities() const override { return impl_.Capabilities(); }
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override { return impl_.ConsumeData(ctx, td); }

 private:
  internal::FanOut<TracesTraits> impl_;
};

class LogsFanOut final : public consumer::Logs {
 public:
  explicit LogsFanOut(std::vector<std::shared_ptr<consumer::Logs>> cs) : impl_(std::move(cs)) {}
  consumer::Capabilities Capabilities() const override { return impl_.Capabilities(); }
  Error ConsumeLogs(const Context& ctx, const plog::Logs& ld) override { return impl_.ConsumeData(ctx, ld); }

 private:
  internal::FanOut<LogsTraits> impl_;
};

class MetricsFanOut final : public consumer::Metrics {
 public:
  explicit MetricsFanOut(std::vector<std::shared_ptr<consumer::Metrics>> cs) : impl_(std::move(cs)) {}
  consumer::Capabilities Capabilities() const override { return impl_.Capabilities(); }
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) override { return impl_.ConsumeData(ctx, md); }

 private:
  internal::FanOut<MetricsTraits> impl_;
};

class ProfilesFanOut final : public xconsumer::Profiles {
 public:
  explicit ProfilesFanOut(std::vector<std::shared_ptr<xconsumer::Profiles>> cs) : impl_(std::move(cs)) {}
  consumer::Capabilities Capabilities() const override { return impl_.Capabilities(); }
  Error ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) override {
    return impl_.ConsumeData(ctx, pd);
  }

 private:
  internal::FanOut<ProfilesTraits> impl_;
};

}  // namespace

Error CombineErrors(const std::vector<Error>& errs) {
  const Error* only = nullptr;
  size_t n = 0;
  for (const auto& e : errs) {
    if (e) {
      only = &e;
      ++n;
    }
  }
  if (n == 0) return Error();
  if (n == 1) return *only;
  return Join(errs, "; ");
}

std::shared_ptr<consumer::Traces> NewTraces(std::vector<std::shared_ptr<consumer::Traces>> consumers) {
  return internal::New<TracesTraits>(std::move(consumers));
}

std::shared_ptr<consumer::Metrics> NewMetrics(std::vector<std::shared_ptr<consumer::Metrics>> consumers) {
  return internal::New<MetricsTraits>(std::move(consumers));
}

std::shared_ptr<consumer::Logs> NewLogs(std::vector<std::shared_ptr<consumer::Logs>> consumers) {
  return internal::New<LogsTraits>(std::move(consumers));
}

std::shared_ptr<xconsumer::Profiles> NewProfiles(std::vector<std::shared_ptr<xconsumer::Profiles>> consumers) {
  return internal::New<ProfilesTraits>(std::move(consumers));
}

}  // namespace kes::fanoutconsumer
