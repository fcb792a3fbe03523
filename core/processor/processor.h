// Processor factories: one factory per processor type, holding its default configuration, its
// deprecated alias and, per signal, a create function and a stability level. A processor is the
// consumer of its signal and hands its results to the next consumer it was created with.
#pragma once

#include <memory>
#include <vector>

#include "core/component/component.h"
#include "core/component/telemetry.h"
#include "core/consumer/consumer.h"
#include "core/internal/componentalias/kind_factory.h"

namespace kes::processor {

// What a create call gets: the new instance's ID, the telemetry settings (whose fields read as
// fields of Settings) and the build.
struct Settings : component::TelemetrySettings {
  component::ID ID;
  component::BuildInfo BuildInfo;
};

class Traces : public component::Component, public consumer::Traces {};
class Metrics : public component::Component, public consumer::Metrics {};
class Logs : public component::Component, public consumer::Logs {};

// The factory contract of the kind: CreateTraces(ctx, set, cfg, next), TracesStability() and the same
// for metrics and logs. Only NewFactory here and xprocessor::NewFactory make one.
using Factory = componentalias::KindFactory<Settings, Traces, Metrics, Logs, componentalias::NextConsumer>;
using FactoryOption = Factory::Option;
using CreateTracesFunc = Factory::TracesSlot::Fn;
using CreateMetricsFunc = Factory::MetricsSlot::Fn;
using CreateLogsFunc = Factory::LogsSlot::Fn;

// WithTraces(create, stability) -> FactoryOption, and the same for metrics and logs.
inline constexpr auto& WithTraces = Factory::WithTraces;
inline constexpr auto& WithMetrics = Factory::WithMetrics;
inline constexpr auto& WithLogs = Factory::WithLogs;

// Options apply in order; a later option for the same signal wins. Nothing is validated.
std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options = {});

}  // namespace kes::processor

extern template class kes::componentalias::KindFactory<kes::processor::Settings, kes::processor::Traces,
                                                       kes::processor::Metrics, kes::processor::Logs,
                                                       kes::componentalias::NextConsumer>;
