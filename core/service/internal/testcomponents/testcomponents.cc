/*
 * Builds the example receiver, processor, exporter and connector factories and defines how the
 * last three behave at run time. A factory holds one creator per signal, or per signal pair for
 * connectors, and each creator call makes a separate instance. Creators that take a next consumer
 * store it in the instance, with processors and connectors using the matching slot of Next; data
 * then flows through the Consume methods, and an exporter ends the path by storing copies under
 * its mutex. Start and Shutdown only set flags, and the Consume methods don't check them.
 */
#include "core/service/internal/testcomponents/testcomponents.h"

#include "core/confmap/config_interface.h"
#include "core/connector/router.h"

namespace kes::service::testcomponents {

namespace {

// Shared by all signals and signal pairs of the four factories.
constexpr auto kStability = component::StabilityLevelDevelopment;

}  // namespace

// Context and host are ignored and the call can't fail. The flag is never cleared, so it still
// reads true after Shutdown and a test can check both at the end.
Error ExampleProcessor::Start(const Context&, const std::shared_ptr<component::Host>&) {
  MarkStarted();
  return Error();
}
Error ExampleProcessor::Shutdown(const Context&) {
  MarkStopped();
  return Error();
}
// Works only on the instance made by the traces creator, since the other creators leave this slot
// null; the same holds for the other three signals. The batch goes on uncopied, and the next
// consumer's error is returned unchanged.
Error ExampleProcessor::ConsumeTraces(const Context& ctx, const ptrace::Traces& td) {
  return next_.traces->ConsumeTraces(ctx, td);
}
Error ExampleProcessor::ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) {
  return next_.metrics->ConsumeMetrics(ctx, md);
}
Error ExampleProcessor::ConsumeLogs(const Context& ctx, const plog::Logs& ld) {
  return next_.logs->ConsumeLogs(ctx, ld);
}
Error ExampleProcessor::ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) {
  return next_.profiles->ConsumeProfiles(ctx, pd);
}

Error ExampleExporter::Start(const Context&, const std::shared_ptr<component::Host>&) {
  MarkStarted();
  return Error();
}
Error ExampleExporter::Shutdown(const Context&) {
  MarkStopped();
  return Error();
}
// The batch is the caller's, so a copy is stored and later changes to the original don't show up
// in what a test reads.
Error ExampleExporter::ConsumeTraces(const Context&, const ptrace::Traces& td) {
  auto copy = ptrace::NewTraces();
  td.CopyTo(copy);
  // The copy is finished before the lock is taken, so concurrent callers wait only for the append.
  // Batches are therefore ordered by who gets the lock first, not by who called first.
  std::lock_guard lock(mu_);
  traces_.push_back(std::move(copy));
  return Error();
}
Error ExampleExporter::ConsumeMetrics(const Context&, const pmetric::Metrics& md) {
  auto copy = pmetric::NewMetrics();
  md.CopyTo(copy);
  std::lock_guard lock(mu_);
  metrics_.push_back(std::move(copy));
  return Error();
}
Error ExampleExporter::ConsumeLogs(const Context&, const plog::Logs& ld) {
  auto copy = plog::NewLogs();
  ld.CopyTo(copy);
  std::lock_guard lock(mu_);
  logs_.push_back(std::move(copy));
  return Error();
}
Error ExampleExporter::ConsumeProfiles(const Context&, const pprofile::Profiles& pd) {
  auto copy = pprofile::NewProfiles();
  pd.CopyTo(copy);
  std::lock_guard lock(mu_);
  profiles_.push_back(std::move(copy));
  return Error();
}
// The returned vector is copied before the lock is released, so a test can go through it while
// further batches arrive. An instance made for another signal returns an empty one.
std::vector<ptrace::Traces> ExampleExporter::Traces() const {
  std::lock_guard lock(mu_);
  return traces_;
}
std::vector<pmetric::Metrics> ExampleExporter::Metrics() const {
  std::lock_guard lock(mu_);
  return metrics_;
}
std::vector<plog::Logs> ExampleExporter::Logs() const {
  std::lock_guard lock(mu_);
  return logs_;
}
std::vector<pprofile::Profiles> ExampleExporter::Profiles() const {
  std::lock_guard lock(mu_);
  return profiles_;
}

// Only the flags are handled here; the routing was settled when the instance was created.
Error ExampleConnector::Start(const Context&, const std::shared_ptr<component::Host>&) {
  MarkStarted();
  return Error();
}
Error ExampleConnector::Shutdown(const Context&) {
  MarkStopped();
  return Error();
}

std::shared_ptr<xreceiver::Factory> NewExampleReceiverFactory() {
  using S = receiver::Settings;
  using C = component::ConfigPtr;
  // The second argument makes a fresh default configuration on each call. The creators ignore
  // settings and configuration, so creation always yields a receiver.
  return xreceiver::NewFactory(
      component::MustNewType("examplereceiver"), [] { return confmap::NewConfig(ExampleReceiverConfig{}); },
      {xreceiver::WithTraces(
           [](const Context&, const S&, const C&,
              std::shared_ptr<consumer::Traces> next) -> Result<std::shared_ptr<receiver::Traces>> {
             // The result is handed out as the signal's interface, while the shared pointer still
             // owns the whole ExampleReceiver and, through it, the next consumer.
             return std::shared_ptr<receiver::Traces>(std::make_shared<ExampleTracesReceiver>(std::move(next)));
           },
           kStability),
       xreceiver::WithMetrics(
           [](const Context&, const S&, const C&,
              std::shared_ptr<consumer::Metrics> next) -> Result<std::shared_ptr<receiver::Metrics>> {
             return std::shared_ptr<receiver::Metrics>(std::make_shared<ExampleMetricsReceiver>(std::move(next)));
           },
           kStability),
       xreceiver::WithLogs(
           [](const Context&, const S&, const C&,
              std::shared_ptr<consumer::Logs> next) -> Result<std::shared_ptr<receiver::Logs>> {
             return std::shared_ptr<receiver::Logs>(std::make_shared<ExampleLogsReceiver>(std::move(next)));
           },
           kStability),
       xreceiver::WithProfiles(
           [](const Context&, const S&, const C&,
              std::shared_ptr<xconsumer::Profiles> next) -> Result<std::shared_ptr<xreceiver::Profiles>> {
             // Profiles use the interfaces of the x namespaces; the other three signals use the
             // plain ones.
             return std::shared_ptr<xreceiver::Profiles>(std::make_shared<ExampleProfilesReceiver>(std::move(next)));
           },
           kStability)});
}

std::shared_ptr<xprocessor::Factory> NewExampleProcessorFactory() {
  using S = processor::Settings;
  using C = component::ConfigPtr;
  // Read when an instance is created, so changing the configuration later has no effect on
  // existing processors. The configuration must hold an ExampleProcessorConfig.
  auto mutates = [](const C& cfg) { return confmap::ConfigAs<ExampleProcessorConfig>(*cfg).MutatesData; };
  // The creators capture `mutates` by value because the factory keeps them after this function has
  // returned; a reference would dangle.
  return xprocessor::NewFactory(
      component::MustNewType("exampleprocessor"), [] { return confmap::NewConfig(ExampleProcessorConfig{}); },
      {xprocessor::WithTraces(
           [=](const Context&, const S&, const C& cfg,
               std::shared_ptr<consumer::Traces> next) -> Result<std::shared_ptr<processor::Traces>> {
             // Naming one member leaves the other three null. With mutates_data set to true, the
             // instance reports {true} from Capabilities(), though it forwards the batch unchanged
             // either way.
             return std::shared_ptr<processor::Traces>(
                 std::make_shared<ExampleProcessor>(Next{.traces = std::move(next)}, mutates(cfg)));
           },
           kStability),
       xprocessor::WithMetrics(
           [=](const Context&, const S&, const C& cfg,
               std::shared_ptr<consumer::Metrics> next) -> Result<std::shared_ptr<processor::Metrics>> {
             return std::shared_ptr<processor::Metrics>(
                 std::make_shared<ExampleProcessor>(Next{.metrics = std::move(next)}, mutates(cfg)));
           },
           kStability),
       xprocessor::WithLogs(
           [=](const Context&, const S&, const C& cfg,
               std::shared_ptr<consumer::Logs> next) -> Result<std::shared_ptr<processor::Logs>> {
             return std::shared_ptr<processor::Logs>(
                 std::make_shared<ExampleProcessor>(Next{.logs = std::move(next)}, mutates(cfg)));
           },
           kStability),
       xprocessor::WithProfiles(
           [=](const Context&, const S&, const C& cfg,
               std::shared_ptr<xconsumer::Profiles> next) -> Result<std::shared_ptr<xprocessor::Profiles>> {
             // The same class serves all four signals; only the slot filled and the interface
             // returned differ.
             return std::shared_ptr<xprocessor::Profiles>(
                 std::make_shared<ExampleProcessor>(Next{.profiles = std::move(next)}, mutates(cfg)));
           },
           kStability)});
}

std::shared_ptr<xexporter::Factory> NewExampleExporterFactory() {
  using S = exporter::Settings;
  using C = component::ConfigPtr;
  // Exporters end a pipeline, so these creators take no next consumer. Each call makes its own
  // ExampleExporter, so traces and metrics given to exporters of one configuration are kept in
  // different instances.
  return xexporter::NewFactory(
      component::MustNewType("exampleexporter"), [] { return confmap::NewConfig(ExampleExporterConfig{}); },
      {xexporter::WithTraces(
           [](const Context&, const S&, const C&) -> Result<std::shared_ptr<exporter::Traces>> {
             return std::shared_ptr<exporter::Traces>(std::make_shared<ExampleExporter>());
           },
           kStability),
       xexporter::WithMetrics(
           [](const Context&, const S&, const C&) -> Result<std::shared_ptr<exporter::Metrics>> {
             return std::shared_ptr<exporter::Metrics>(std::make_shared<ExampleExporter>());
           },
           kStability),
       xexporter::WithLogs(
           [](const Context&, const S&, const C&) -> Result<std::shared_ptr<exporter::Logs>> {
             return std::shared_ptr<exporter::Logs>(std::make_shared<ExampleExporter>());
           },
           kStability),
       xexporter::WithProfiles(
           [](const Context&, const S&, const C&) -> Result<std::shared_ptr<xexporter::Profiles>> {
             return std::shared_ptr<xexporter::Profiles>(std::make_shared<ExampleExporter>());
           },
           kStability)});
}

namespace {

// The next consumer of a connector: the router, or its consumer of the configured routes.
template <class Router, class Consumer>
Result<std::shared_ptr<Consumer>> Route(const component::ConfigPtr& cfg, std::shared_ptr<Consumer> next) {
  const auto& routes = confmap::ConfigAs<ExampleConnectorConfig>(*cfg).Routes;
  // Without routes the consumer is used as it came, so it need not be a router.
  if (routes.empty()) return next;
  // The router arrives typed as a plain consumer and has to be recovered by a cast, which gives
  // null for any other consumer.
  auto router = std::dynamic_pointer_cast<Router>(next);
  // Reported while the connector is being created, before any data flows.
  if (!router) return NewError("the next consumer is not a router");
  // For two configured pipelines this is still a single consumer, so the connector needs no
  // routing logic of its own.
  return router->Consumer(routes);
}

// The static type of the consumer picks the slot, so exactly one is filled. ExampleConnector::Emit
// finds its output signal by looking for the slot that isn't null, which means the consumer passed
// in must not be null.
Next NextOf(std::shared_ptr<consumer::Traces> c) { return Next{.traces = std::move(c)}; }
Next NextOf(std::shared_ptr<consumer::Metrics> c) { return Next{.metrics = std::move(c)}; }
Next NextOf(std::shared_ptr<consumer::Logs> c) { return Next{.logs = std::move(c)}; }
Next NextOf(std::shared_ptr<xconsumer::Profiles> c) { return Next{.profiles = std::move(c)}; }

// Consumer fixes the output signal and Router is the interface to look for when routes are set;
// both must belong to the same signal. The input signal plays no part here.
template <class Router, class Consumer>
Result<std::shared_ptr<ExampleConnector>> NewConnector(const component::ConfigPtr& cfg,
                                                       std::shared_ptr<Consumer> next) {
  auto routed = Route<Router, Consumer>(cfg, std::move(next));
  // A failed route lookup ends creation with that error, and no connector is made.
  if (!routed.ok()) return routed.error();
  return std::make_shared<ExampleConnector>(NextOf(std::move(routed).value()));
}

// Makes the creator for one signal pair: In is the input interface, the other two stand for the
// output. Create<CT, MR, M> yields an instance with only the metrics slot set, so each traces
// batch sent to it emits one new empty metrics batch.
template <class In, class Router, class Consumer>
auto Create() {
  // The lambda captures nothing, so the factory can keep it for as long as it likes.
  return [](const Context&, const connector::Settings&, const component::ConfigPtr& cfg,
            std::shared_ptr<Consumer> next) -> Result<std::shared_ptr<In>> {
    auto c = NewConnector<Router, Consumer>(cfg, std::move(next));
    if (!c.ok()) return c.error();
    // The same ExampleConnector could be returned under any of its four input interfaces; In
    // selects the one this pair is called through.
    return std::shared_ptr<In>(std::move(c).value());
  };
}

}  // namespace

std::shared_ptr<xconnector::Factory> NewExampleConnectorFactory() {
  using TR = connector::TracesRouterAndConsumer;
  using MR = connector::MetricsRouterAndConsumer;
  using LR = connector::LogsRouterAndConsumer;
  using PR = xconnector::ProfilesRouterAndConsumer;
  using T = consumer::Traces;
  using M = consumer::Metrics;
  using L = consumer::Logs;
  using P = xconsumer::Profiles;
  using CT = connector::Traces;
  using CM = connector::Metrics;
  using CL = connector::Logs;
  using CP = xconnector::Profiles;
  // Four inputs times four outputs give 16 entries. In each, the first argument of Create follows
  // the input signal in the option's name, and the other two follow the output. Equal signals
  // forward the batch itself, as in logs to logs.
  return xconnector::NewFactory(
      component::MustNewType("exampleconnector"), [] { return confmap::NewConfig(ExampleConnectorConfig{}); },
      {
          xconnector::WithTracesToTraces(Create<CT, TR, T>(), kStability),
          xconnector::WithTracesToMetrics(Create<CT, MR, M>(), kStability),
          xconnector::WithTracesToLogs(Create<CT, LR, L>(), kStability),
          xconnector::WithTracesToProfiles(Create<CT, PR, P>(), kStability),
          xconnector::WithMetricsToTraces(Create<CM, TR, T>(), kStability),
          xconnector::WithMetricsToMetrics(Create<CM, MR, M>(), kStability),
          xconnector::WithMetricsToLogs(Create<CM, LR, L>(), kStability),
          xconnector::WithMetricsToProfiles(Create<CM, PR, P>(), kStability),
          xconnector::WithLogsToTraces(Create<CL, TR, T>(), kStability),
          xconnector::WithLogsToMetrics(Create<CL, MR, M>(), kStability),
          xconnector::WithLogsToLogs(Create<CL, LR, L>(), kStability),
          xconnector::WithLogsToProfiles(Create<CL, PR, P>(), kStability),
          xconnector::WithProfilesToTraces(Create<CP, TR, T>(), kStability),
          xconnector::WithProfilesToMetrics(Create<CP, MR, M>(), kStability),
          xconnector::WithProfilesToLogs(Create<CP, LR, L>(), kStability),
          xconnector::WithProfilesToProfiles(Create<CP, PR, P>(), kStability),
      });
}

}  // namespace kes::service::testcomponents
