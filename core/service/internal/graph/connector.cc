// Connector nodes: the exporter of the pipelines of one signal and the receiver of the pipelines
// of another (or the same) signal.
#include <type_traits>
#include <utility>

#include "core/connector/xconnector.h"
#include "core/service/internal/componentattribute/componentattribute.h"
#include "core/component/componentattribute/keys.h"
#include "core/service/internal/graph/internal.h"
#include "core/service/internal/graph/signals.h"
#include "core/service/internal/metadata/telemetry.h"
#include "fmt/format.h"

namespace kes::service::graph {

namespace {

using signals::LogsT;
using signals::MetricsT;
using signals::ProfilesT;
using signals::TracesT;

// The connector builder's create operation from X to Y.
template <class X, class Y>
auto CreateConnector(const builders::ConnectorBuilder& b, const Context& ctx, const connector::Settings& s,
                     std::shared_ptr<typename Y::Consumer> next) {
// Each use expands to an "if constexpr" that ends in "else", so the uses below join into one
// chain. For Traces and Logs it compares X with TracesT and Y with LogsT and calls
// CreateTracesToLogs. Untaken branches are discarded for the given X and Y, so the return type is
// deduced from one call alone and next has to fit only that call.
#define KES_CONNECTOR_PAIR(XN, YN)                                                  \
  if constexpr (std::is_same_v<X, XN##T> && std::is_same_v<Y, YN##T>) {            \
    return b.Create##XN##To##YN(ctx, s, std::move(next));                            \
  } else
  // The block after the last pair is the final else of the chain. Its condition depends on X, so
  // the assertion fires only when the template is instantiated with a pair that no line covers.
  KES_CONNECTOR_PAIR(Traces, Traces)
  KES_CONNECTOR_PAIR(Traces, Metrics)
  KES_CONNECTOR_PAIR(Traces, Logs)
  KES_CONNECTOR_PAIR(Traces, Profiles)
  KES_CONNECTOR_PAIR(Metrics, Traces)
  KES_CONNECTOR_PAIR(Metrics, Metrics)
  KES_CONNECTOR_PAIR(Metrics, Logs)
  KES_CONNECTOR_PAIR(Metrics, Profiles)
  KES_CONNECTOR_PAIR(Logs, Traces)
  KES_CONNECTOR_PAIR(Logs, Metrics)
  KES_CONNECTOR_PAIR(Logs, Logs)
  KES_CONNECTOR_PAIR(Logs, Profiles)
  KES_CONNECTOR_PAIR(Profiles, Traces)
  KES_CONNECTOR_PAIR(Profiles, Metrics)
  KES_CONNECTOR_PAIR(Profiles, Logs)
  KES_CONNECTOR_PAIR(Profiles, Profiles) { static_assert(sizeof(X) == 0, "unknown signal pair"); }
#undef KES_CONNECTOR_PAIR
}

}  // namespace

// Asks the factory for the stability of one signal pair. StabilityLevelUndefined doubles as "not
// supported": CreateNodes makes no node for such a pair and rejects a connector whose use on one
// side has no supported partner.
component::StabilityLevel ConnectorStability(const connector::Factory& f, pipeline::Signal expr,
                                             pipeline::Signal rcvr) {
  using pipeline::SignalLogs;
  using pipeline::SignalMetrics;
  using pipeline::SignalProfiles;
  using pipeline::SignalTraces;
  if (expr != SignalProfiles && rcvr != SignalProfiles) {
    if (expr == SignalTraces && rcvr == SignalTraces) return f.TracesToTracesStability();
    if (expr == SignalTraces && rcvr == SignalMetrics) return f.TracesToMetricsStability();
    if (expr == SignalTraces && rcvr == SignalLogs) return f.TracesToLogsStability();
    if (expr == SignalMetrics && rcvr == SignalTraces) return f.MetricsToTracesStability();
    if (expr == SignalMetrics && rcvr == SignalMetrics) return f.MetricsToMetricsStability();
    if (expr == SignalMetrics && rcvr == SignalLogs) return f.MetricsToLogsStability();
    if (expr == SignalLogs && rcvr == SignalTraces) return f.LogsToTracesStability();
    if (expr == SignalLogs && rcvr == SignalMetrics) return f.LogsToMetricsStability();
    if (expr == SignalLogs && rcvr == SignalLogs) return f.LogsToLogsStability();
    // Reached only when a signal is none of traces, metrics and logs; profiles have been excluded
    // above.
    return component::StabilityLevelUndefined;
  }
  // Pairs that involve profiles are declared on the extended factory interface. A factory that
  // does not implement it counts as supporting none of them.
  const auto* xf = dynamic_cast<const xconnector::Factory*>(&f);
  if (xf == nullptr) return component::StabilityLevelUndefined;
  if (expr == SignalTraces && rcvr == SignalProfiles) return xf->TracesToProfilesStability();
  if (expr == SignalMetrics && rcvr == SignalProfiles) return xf->MetricsToProfilesStability();
  if (expr == SignalLogs && rcvr == SignalProfiles) return xf->LogsToProfilesStability();
  if (expr == SignalProfiles && rcvr == SignalTraces) return xf->ProfilesToTracesStability();
  if (expr == SignalProfiles && rcvr == SignalMetrics) return xf->ProfilesToMetricsStability();
  if (expr == SignalProfiles && rcvr == SignalLogs) return xf->ProfilesToLogsStability();
  if (expr == SignalProfiles && rcvr == SignalProfiles) return xf->ProfilesToProfilesStability();
  return component::StabilityLevelUndefined;
}

// The signal pair and the connector ID make up the node's identity, so one configured connector
// has a node for each pair of signals it joins, however many pipelines use that pair.
ConnectorNode::ConnectorNode(pipeline::Signal expr_signal, pipeline::Signal rcvr_signal, component::ID id)
    : ComponentNode(NodeKind::kConnector, attribute::Connector(expr_signal, rcvr_signal, id), id),
      expr_pipeline_type_(expr_signal),
      rcvr_pipeline_type_(rcvr_signal) {}

// Builds the connector between two layers of instrumentation: a router over the pipelines it
// feeds, which counts what it produces, and an outer consumer, which counts what it receives. The
// nested dispatches turn the two runtime signals into the types Y and X. The nodes in nexts must
// already have their consumers, which is why the graph is built from its far end.
Error ConnectorNode::BuildComponent(const Context& ctx, const component::TelemetrySettings& tel,
                                    const component::BuildInfo& info, const builders::ConnectorBuilder& builder,
                                    const std::vector<std::shared_ptr<CapabilitiesNode>>& nexts) {
  connector::Settings set;
  // The cast assigns just the telemetry part of the connector settings. This comes before
  // NewTelemetryBuilder so that the builder is created from the connector's own settings rather
  // than the service's.
  static_cast<component::TelemetrySettings&>(set) = componentattribute::TelemetrySettingsWithAttributes(tel, Set());
  set.ID = component_id_;
  set.BuildInfo = info;
  auto tb_result = metadata::NewTelemetryBuilder(set);
  if (!tb_result.ok()) return tb_result.error();
  auto tb = std::move(tb_result).value();

  // The error of the inner lambda leaves through this captured variable, since a return there ends
  // only the lambda.
  Error err;
  signals::Dispatch(rcvr_pipeline_type_, [&](auto y) {
    using Y = decltype(y);
    // The first consumer of every pipeline the connector feeds, counted as what it emits there.
    std::map<pipeline::ID, std::shared_ptr<typename Y::Consumer>> consumers;
    for (const auto& n : nexts) {
      // Keyed by pipeline ID, so the router can address each pipeline. The same ID goes on the
      // produced counts, which keeps two pipelines of one signal apart.
      consumers[n->PipelineID()] = Y::Obs(
          Y::From(n->GetConsumer()),
          obsconsumer::Settings{tb->ConnectorProducedItems, tb->ConnectorProducedSize, set.Logger},
          {obsconsumer::WithStaticDataPointAttribute(telemetry::attribute::String(
              std::string(::kes::componentattribute::kPipelineID), n->PipelineID().String()))});
    }
    auto router = Y::Router(consumers);

    signals::Dispatch(expr_pipeline_type_, [&](auto x) {
      using X = decltype(x);
      auto created = CreateConnector<X, Y>(builder, ctx, set, router);
      if (!created.ok()) {
        err = created.error();
        return;
      }
      // Copied before the move on the next line, so that component_ and conn share the component.
      // component_ keeps it bare, while conn goes on to be wrapped as a consumer.
      std::shared_ptr<typename X::Consumer> conn = created.value();
      component_ = std::move(created).value();
      if constexpr (std::is_same_v<X, Y>) {
        // Same signal on both sides: the data may travel on into the pipelines it feeds, so the
        // connector mutates what it is given when any of them does.
        std::vector<AnyConsumer> next_consumers;
        next_consumers.reserve(nexts.size());
        for (const auto& n : nexts) next_consumers.push_back(n->GetConsumer());
        const bool mutates = AggregateCap(AnyConsumer(conn), next_consumers);
        // Wrapped only when the answer differs from the connector's own. A connector that does not
        // mutate but feeds one mutating pipeline gets true; one that mutates by itself already
        // agrees and stays as it is.
        if (conn->Capabilities().MutatesData != mutates) conn = X::Cap(std::move(conn), {mutates});
      }
      consumer_ = AnyConsumer(X::Ref(X::Obs(
          std::move(conn), obsconsumer::Settings{tb->ConnectorConsumedItems, tb->ConnectorConsumedSize, set.Logger})));
    });
  });
  return err;
}

}  // namespace kes::service::graph
