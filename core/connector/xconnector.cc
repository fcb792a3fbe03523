/*
 * Builds the options and the factory for connectors that may take in or send out profiles. An
 * option is a function that changes an internal::Record; NewFactory runs the given options over
 * one new Record and then builds the Factory from it, so an option by itself has no effect. Pairs
 * without profiles reuse the connector namespace's options, while pairs with profiles name a slot
 * of ProfilesPairs by member pointer.
 */
#include "core/connector/xconnector.h"

namespace kes::xconnector {

FactoryOption WithTracesToTraces(connector::CreateTracesToTracesFunc create, component::StabilityLevel stability) {
  // The connector namespace's own option does the setting. LiftOption converts it to this
  // namespace's FactoryOption, whose target is Record; Record derives from
  // connector::internal::Pairs.
  return componentalias::LiftOption<internal::Record>(connector::WithTracesToTraces(std::move(create), stability));
}

FactoryOption WithTracesToMetrics(connector::CreateTracesToMetricsFunc create, component::StabilityLevel stability) {
  return componentalias::LiftOption<internal::Record>(connector::WithTracesToMetrics(std::move(create), stability));
}

FactoryOption WithTracesToLogs(connector::CreateTracesToLogsFunc create, component::StabilityLevel stability) {
  return componentalias::LiftOption<internal::Record>(connector::WithTracesToLogs(std::move(create), stability));
}

FactoryOption WithMetricsToTraces(connector::CreateMetricsToTracesFunc create, component::StabilityLevel stability) {
  return componentalias::LiftOption<internal::Record>(connector::WithMetricsToTraces(std::move(create), stability));
}

FactoryOption WithMetricsToMetrics(connector::CreateMetricsToMetricsFunc create, component::StabilityLevel stability) {
  return componentalias::LiftOption<internal::Record>(connector::WithMetricsToMetrics(std::move(create), stability));
}

FactoryOption WithMetricsToLogs(connector::CreateMetricsToLogsFunc create, component::StabilityLevel stability) {
  return componentalias::LiftOption<internal::Record>(connector::WithMetricsToLogs(std::move(create), stability));
}

FactoryOption WithLogsToTraces(connector::CreateLogsToTracesFunc create, component::StabilityLevel stability) {
  return componentalias::LiftOption<internal::Record>(connector::WithLogsToTraces(std::move(create), stability));
}

FactoryOption WithLogsToMetrics(connector::CreateLogsToMetricsFunc create, component::StabilityLevel stability) {
  return componentalias::LiftOption<internal::Record>(connector::WithLogsToMetrics(std::move(create), stability));
}

FactoryOption WithLogsToLogs(connector::CreateLogsToLogsFunc create, component::StabilityLevel stability) {
  return componentalias::LiftOption<internal::Record>(connector::WithLogsToLogs(std::move(create), stability));
}

FactoryOption WithTracesToProfiles(CreateTracesToProfilesFunc create, component::StabilityLevel stability) {
  // SlotOption is told which slot to fill by a pointer to a member of ProfilesPairs, not of
  // Record, so its result still needs the lift. The slot must match the function: traces in,
  // profiles out.
  return componentalias::LiftOption<internal::Record>(
      componentalias::SlotOption(&internal::ProfilesPairs::traces_to_profiles, std::move(create), stability));
}

FactoryOption WithMetricsToProfiles(CreateMetricsToProfilesFunc create, component::StabilityLevel stability) {
  return componentalias::LiftOption<internal::Record>(
      componentalias::SlotOption(&internal::ProfilesPairs::metrics_to_profiles, std::move(create), stability));
}

FactoryOption WithLogsToProfiles(CreateLogsToProfilesFunc create, component::StabilityLevel stability) {
  return componentalias::LiftOption<internal::Record>(
      componentalias::SlotOption(&internal::ProfilesPairs::logs_to_profiles, std::move(create), stability));
}

// From here on profiles are the input, so create makes a Profiles connector and the second half of
// the slot name is the signal it sends on.
FactoryOption WithProfilesToProfiles(CreateProfilesToProfilesFunc create, component::StabilityLevel stability) {
  return componentalias::LiftOption<internal::Record>(
      componentalias::SlotOption(&internal::ProfilesPairs::profiles_to_profiles, std::move(create), stability));
}

FactoryOption WithProfilesToTraces(CreateProfilesToTracesFunc create, component::StabilityLevel stability) {
  return componentalias::LiftOption<internal::Record>(
      componentalias::SlotOption(&internal::ProfilesPairs::profiles_to_traces, std::move(create), stability));
}

FactoryOption WithProfilesToMetrics(CreateProfilesToMetricsFunc create, component::StabilityLevel stability) {
  return componentalias::LiftOption<internal::Record>(
      componentalias::SlotOption(&internal::ProfilesPairs::profiles_to_metrics, std::move(create), stability));
}

FactoryOption WithProfilesToLogs(CreateProfilesToLogsFunc create, component::StabilityLevel stability) {
  return componentalias::LiftOption<internal::Record>(
      componentalias::SlotOption(&internal::ProfilesPairs::profiles_to_logs, std::move(create), stability));
}

FactoryOption WithDeprecatedTypeAlias(component::Type alias) {
  // The lambda is not mutable, so the captured alias is const inside it and is copied into the
  // record. The option stays intact and can be applied to more than one record.
  return FactoryOption([alias = std::move(alias)](internal::Record& r) { r.alias = alias; });
}

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options) {
  internal::Record r;
  // Options run in list order, so a later alias replaces an earlier one: alias a followed by alias
  // b leaves b. With an empty list the record keeps its default values.
  for (const auto& o : options) o.ApplyOption(r);
  return std::make_shared<Factory>(std::move(type), std::move(create_default_config), r);
}

}  // namespace kes::xconnector
