/*
 * Turns a list of options into a connector factory. Each With function ties a create function and
 * its stability level to one slot of internal::Pairs, and NewFactory runs the options over a fresh
 * Pairs that it then moves into the Factory. A slot that no option fills stays without a create
 * function, and the factory's create method for that pair answers with ErrDataTypes.
 */
#include "core/connector/connector.h"

#include "core/base/text.h"

namespace kes::connector {

// The cause goes in twice: its text ends the message, and the error itself is attached so that
// callers can find it with errors::Is. For the ID count/c from logs to traces the message starts:
// connector "count/c" cannot connect from logs to traces.
Error ErrDataTypes(const component::ID& id, pipeline::Signal from, pipeline::Signal to) {
  const Error& cause = pipeline::ErrSignalNotSupported();
  return WithCause("connector " + text::Quote(id.String()) + " cannot connect from " + std::string(from.String()) +
                       " to " + std::string(to.String()) + ": " + cause.Message(),
                   cause);
}

// The member pointer alone decides which pair the option sets, input signal first and output
// second. Nothing is stored in a factory until NewFactory applies the option.
FactoryOption WithTracesToTraces(CreateTracesToTracesFunc create, component::StabilityLevel stability) {
  return componentalias::SlotOption(&internal::Pairs::traces_to_traces, std::move(create), stability);
}

FactoryOption WithTracesToMetrics(CreateTracesToMetricsFunc create, component::StabilityLevel stability) {
  return componentalias::SlotOption(&internal::Pairs::traces_to_metrics, std::move(create), stability);
}

FactoryOption WithTracesToLogs(CreateTracesToLogsFunc create, component::StabilityLevel stability) {
  return componentalias::SlotOption(&internal::Pairs::traces_to_logs, std::move(create), stability);
}

FactoryOption WithMetricsToTraces(CreateMetricsToTracesFunc create, component::StabilityLevel stability) {
  return componentalias::SlotOption(&internal::Pairs::metrics_to_traces, std::move(create), stability);
}

FactoryOption WithMetricsToMetrics(CreateMetricsToMetricsFunc create, component::StabilityLevel stability) {
  return componentalias::SlotOption(&internal::Pairs::metrics_to_metrics, std::move(create), stability);
}

FactoryOption WithMetricsToLogs(CreateMetricsToLogsFunc create, component::StabilityLevel stability) {
  return componentalias::SlotOption(&internal::Pairs::metrics_to_logs, std::move(create), stability);
}

FactoryOption WithLogsToTraces(CreateLogsToTracesFunc create, component::StabilityLevel stability) {
  return componentalias::SlotOption(&internal::Pairs::logs_to_traces, std::move(create), stability);
}

FactoryOption WithLogsToMetrics(CreateLogsToMetricsFunc create, component::StabilityLevel stability) {
  return componentalias::SlotOption(&internal::Pairs::logs_to_metrics, std::move(create), stability);
}

FactoryOption WithLogsToLogs(CreateLogsToLogsFunc create, component::StabilityLevel stability) {
  return componentalias::SlotOption(&internal::Pairs::logs_to_logs, std::move(create), stability);
}

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options) {
  // Local to the call, so two factories never share slots.
  internal::Pairs pairs;
  for (const auto& o : options) o.ApplyOption(pairs);
  return std::make_shared<Factory>(std::move(type), std::move(create_default_config), std::move(pairs));
}

}  // namespace kes::connector
