// Receiver, processor, exporter, capabilities and fan-out nodes.
#include <utility>

#include "core/base/text.h"
#include "core/service/internal/componentattribute/componentattribute.h"
#include "core/service/internal/graph/internal.h"
#include "core/service/internal/graph/signals.h"
#include "core/service/internal/metadata/telemetry.h"
#include "fmt/format.h"

namespace kes::service::graph {

// Builds the receiver, processor and exporter components of the graph and carries data into a
// pipeline through its capabilities node. Each BuildComponent takes the same path: settings with
// the node's attributes, a telemetry builder, then signals::Dispatch, whose callback creates the
// component and wraps the consumers around it. Receivers and processors take the consumers behind
// them as arguments, so nodes further down the pipeline have to be built first. Processors and
// exporters leave their own entry point in consumer_ for the node before them. AnyConsumer answers
// for the first signal it holds, in the order tested here, and with default capabilities when it
// holds none.
consumer::Capabilities AnyConsumer::Capabilities() const {
  if (traces_) return traces_->Capabilities();
  if (metrics_) return metrics_->Capabilities();
  if (logs_) return logs_->Capabilities();
  if (profiles_) return profiles_->Capabilities();
  return {};
}

namespace {

// The settings a component of the node is created with: its ID, the service's telemetry carrying
// the node's identity attributes, the build.
template <class S>
S ComponentSettings(const component::ID& id, const telemetry::attribute::Set& attrs,
                    const component::TelemetrySettings& tel, const component::BuildInfo& info) {
  S set;
  // The cast picks out the TelemetrySettings part of S, so this assignment fills only the
  // telemetry fields; ID and BuildInfo are set separately afterwards.
  static_cast<component::TelemetrySettings&>(set) = componentattribute::TelemetrySettingsWithAttributes(tel, attrs);
  set.ID = id;
  set.BuildInfo = info;
  return set;
}

std::string Q(const auto& v) { return text::Quote(v.String()); }

}  // namespace

ReceiverNode::ReceiverNode(pipeline::Signal signal, component::ID id)
    : ComponentNode(NodeKind::kReceiver, attribute::Receiver(signal, id), id), pipeline_type_(signal) {}

// Puts one consumer in front of the whole list of nexts and hands it to the receiver at creation.
// On failure component_ keeps its earlier value.
Error ReceiverNode::BuildComponent(const Context& ctx, const component::TelemetrySettings& tel,
                                   const component::BuildInfo& info, const builders::ReceiverBuilder& builder,
                                   const std::vector<AnyConsumer>& nexts) {
  auto set = ComponentSettings<receiver::Settings>(component_id_, Set(), tel, info);
  auto tb_result = metadata::NewTelemetryBuilder(set);
  if (!tb_result.ok()) return tb_result.error();
  auto tb = std::move(tb_result).value();
  Error err;
  // The callback is compiled once per signal and run for the one that matches. It cannot return an
  // Error through Dispatch, so a creation failure travels in err while known only tells whether
  // the signal was recognised.
  const bool known = signals::Dispatch(pipeline_type_, [&](auto t) {
    using T = decltype(t);
    std::vector<std::shared_ptr<typename T::Consumer>> consumers;
    consumers.reserve(nexts.size());
    for (const auto& n : nexts) consumers.push_back(T::From(n));
    // The observing wrapper sits outside the fan-out, so with three pipelines behind the receiver
    // one batch passes it once, not three times.
    auto next = T::Obs(T::FanOut(std::move(consumers)),
                       obsconsumer::Settings{tb->ReceiverProducedItems, tb->ReceiverProducedSize, set.Logger});
    auto created = T::CreateReceiver(builder, ctx, set, std::move(next));
    if (!created.ok()) {
      err = Wrap(created.error(), fmt::format("failed to create {} receiver for data type {}", Q(component_id_),
                                              text::Quote(pipeline_type_.String())));
      return;
    }
    component_ = std::move(created).value();
  });
  // For an unknown signal the callback never ran and err is still empty, so without this test the
  // build would report success with no component.
  if (!known) {
    return Errorf("error creating receiver {} for data type {} is not supported", Q(component_id_),
                  text::Quote(pipeline_type_.String()));
  }
  return err;
}

// The base class is initialised before the members, so the attributes are computed from
// pipeline_id before it is moved into pipeline_id_. The capabilities and fan-out constructors rely
// on the same order.
ProcessorNode::ProcessorNode(pipeline::ID pipeline_id, component::ID id)
    : ComponentNode(NodeKind::kProcessor, attribute::Processor(pipeline_id, id), id),
      pipeline_id_(std::move(pipeline_id)) {}

// Observes both sides of the processor: one wrapper around next sees what the processor emits, a
// second around the processor sees what it is given.
Error ProcessorNode::BuildComponent(const Context& ctx, const component::TelemetrySettings& tel,
                                    const component::BuildInfo& info, const builders::ProcessorBuilder& builder,
                                    const AnyConsumer& next) {
  auto set = ComponentSettings<processor::Settings>(component_id_, Set(), tel, info);
  auto tb_result = metadata::NewTelemetryBuilder(set);
  if (!tb_result.ok()) return tb_result.error();
  auto tb = std::move(tb_result).value();
  Error err;
  const bool known = signals::Dispatch(pipeline_id_.Signal(), [&](auto t) {
    using T = decltype(t);
    auto produced =
        T::Obs(T::From(next), obsconsumer::Settings{tb->ProcessorProducedItems, tb->ProcessorProducedSize, set.Logger});
    auto created = T::CreateProcessor(builder, ctx, set, std::move(produced));
    if (!created.ok()) {
      err = Wrap(created.error(),
                 fmt::format("failed to create {} processor, in pipeline {}", Q(component_id_), Q(pipeline_id_)));
      return;
    }
    // Takes a second owner of the component under its consumer interface. This has to come before
    // the move on the following line, which empties the result.
    std::shared_ptr<typename T::Consumer> proc = created.value();
    component_ = std::move(created).value();
    // Data sent to this node passes the Ref wrapper, then the consumed-items wrapper, then the
    // processor. component_ keeps the bare component, while neighbours use the wrapped consumer_.
    consumer_ = AnyConsumer(T::Ref(T::Obs(
        std::move(proc), obsconsumer::Settings{tb->ProcessorConsumedItems, tb->ProcessorConsumedSize, set.Logger})));
  });
  if (!known) {
    return Errorf("error creating processor {} in pipeline {}, data type {} is not supported", Q(component_id_),
                  Q(pipeline_id_), text::Quote(pipeline_id_.Signal().String()));
  }
  return err;
}

ExporterNode::ExporterNode(pipeline::Signal signal, component::ID id)
    : ComponentNode(NodeKind::kExporter, attribute::Exporter(signal, id), id), pipeline_type_(signal) {}

// Like the processor build but without a next consumer, since the data path ends here; only the
// consumed side is observed.
Error ExporterNode::BuildComponent(const Context& ctx, const component::TelemetrySettings& tel,
                                   const component::BuildInfo& info, const builders::ExporterBuilder& builder) {
  auto set = ComponentSettings<exporter::Settings>(component_id_, Set(), tel, info);
  auto tb_result = metadata::NewTelemetryBuilder(set);
  if (!tb_result.ok()) return tb_result.error();
  auto tb = std::move(tb_result).value();
  Error err;
  const bool known = signals::Dispatch(pipeline_type_, [&](auto t) {
    using T = decltype(t);
    auto created = T::CreateExporter(builder, ctx, set);
    if (!created.ok()) {
      err = Wrap(created.error(), fmt::format("failed to create {} exporter for data type {}", Q(component_id_),
                                              text::Quote(pipeline_type_.String())));
      return;
    }
    std::shared_ptr<typename T::Consumer> exp = created.value();
    component_ = std::move(created).value();
    consumer_ = AnyConsumer(T::Ref(T::Obs(
        std::move(exp), obsconsumer::Settings{tb->ExporterConsumedItems, tb->ExporterConsumedSize, set.Logger})));
  });
  if (!known) {
    return Errorf("error creating exporter {} for data type {} is not supported", Q(component_id_),
                  text::Quote(pipeline_type_.String()));
  }
  return err;
}

CapabilitiesNode::CapabilitiesNode(pipeline::ID pipeline_id)
    : Node(NodeKind::kCapabilities, attribute::Capabilities(pipeline_id)), pipeline_id_(std::move(pipeline_id)) {}

// The node must already be owned by a shared_ptr, or shared_from_this throws. Const is cast away
// because the consumer pointers are non-const. The node fills all four slots whatever its signal
// is, and the ConsumeX methods below sort out calls for a signal it does not carry.
AnyConsumer CapabilitiesNode::GetConsumer() const {
  auto self = std::const_pointer_cast<CapabilitiesNode>(shared_from_this());
  return AnyConsumer(std::shared_ptr<consumer::Traces>(self), std::shared_ptr<consumer::Metrics>(self),
                     std::shared_ptr<consumer::Logs>(self), std::shared_ptr<xconsumer::Profiles>(self));
}

// Only the consume function of the pipeline's own signal is set, and only that one is called.
Error CapabilitiesNode::ConsumeTraces(const Context& ctx, const ptrace::Traces& td) {
  // Turns a call for another signal, such as traces sent to a logs pipeline, into an error value
  // instead of a null dereference.
  if (!base_.Traces()) return pipeline::ErrSignalNotSupported();
  return base_.Traces()->ConsumeTraces(ctx, td);
}

Error CapabilitiesNode::ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) {
  if (!base_.Metrics()) return pipeline::ErrSignalNotSupported();
  return base_.Metrics()->ConsumeMetrics(ctx, md);
}

Error CapabilitiesNode::ConsumeLogs(const Context& ctx, const plog::Logs& ld) {
  if (!base_.Logs()) return pipeline::ErrSignalNotSupported();
  return base_.Logs()->ConsumeLogs(ctx, ld);
}

Error CapabilitiesNode::ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) {
  if (!base_.Profiles()) return pipeline::ErrSignalNotSupported();
  return base_.Profiles()->ConsumeProfiles(ctx, pd);
}

FanOutNode::FanOutNode(pipeline::ID pipeline_id)
    : Node(NodeKind::kFanOut, attribute::Fanout(pipeline_id)), pipeline_id_(std::move(pipeline_id)) {}

// Data enters a pipeline at its capabilities node. The pointer is used without a check, so
// capabilities_node must be set before the first of these four methods is called.
Error PipelineNodes::ConsumeTraces(const Context& ctx, const ptrace::Traces& td) const {
  return capabilities_node->ConsumeTraces(ctx, td);
}
Error PipelineNodes::ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) const {
  return capabilities_node->ConsumeMetrics(ctx, md);
}
Error PipelineNodes::ConsumeLogs(const Context& ctx, const plog::Logs& ld) const {
  return capabilities_node->ConsumeLogs(ctx, ld);
}
Error PipelineNodes::ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) const {
  return capabilities_node->ConsumeProfiles(ctx, pd);
}

}  // namespace kes::service::graph
