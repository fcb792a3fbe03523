// The extended connector factory: a connector factory that also offers the seven pairs involving
// profiles and a deprecated alias type. It is a connector::Factory too.
#pragma once

#include <memory>
#include <vector>

#include "core/connector/connector.h"
#include "core/consumer/xconsumer.h"

namespace kes::xconnector {

// A connector that takes in profiles. Which signal it passes on depends on the pair it was created
// for, not on this type. Inside this namespace the bare name Profiles means this class, while
// xconsumer::Profiles is the plain consumer, so the two must not be swapped in the slot types.
class Profiles : public component::Component, public xconsumer::Profiles {};

using CreateTracesToProfilesFunc = connector::PairSlot<connector::Traces, xconsumer::Profiles>::Fn;
using CreateMetricsToProfilesFunc = connector::PairSlot<connector::Metrics, xconsumer::Profiles>::Fn;
using CreateLogsToProfilesFunc = connector::PairSlot<connector::Logs, xconsumer::Profiles>::Fn;
using CreateProfilesToProfilesFunc = connector::PairSlot<Profiles, xconsumer::Profiles>::Fn;
using CreateProfilesToTracesFunc = connector::PairSlot<Profiles, consumer::Traces>::Fn;
using CreateProfilesToMetricsFunc = connector::PairSlot<Profiles, consumer::Metrics>::Fn;
using CreateProfilesToLogsFunc = connector::PairSlot<Profiles, consumer::Logs>::Fn;

namespace internal {

// The seven pairs involving profiles.
struct ProfilesPairs {
  // The first type argument is the connector that is created, named for its input; the second is
  // the consumer it feeds. This slot is for making a connector::Traces that sends to an
  // xconsumer::Profiles.
  connector::PairSlot<connector::Traces, xconsumer::Profiles> traces_to_profiles;
  connector::PairSlot<connector::Metrics, xconsumer::Profiles> metrics_to_profiles;
  connector::PairSlot<connector::Logs, xconsumer::Profiles> logs_to_profiles;
  // The two arguments look alike but differ: the connector class above comes first, the plain
  // consumer second.
  connector::PairSlot<Profiles, xconsumer::Profiles> profiles_to_profiles;
  connector::PairSlot<Profiles, consumer::Traces> profiles_to_traces;
  connector::PairSlot<Profiles, consumer::Metrics> profiles_to_metrics;
  connector::PairSlot<Profiles, consumer::Logs> profiles_to_logs;
};

// What the options set: every pair and the alias.
struct Record : connector::internal::Pairs, ProfilesPairs {
  // Stays default-constructed when no alias option is given, and Factory's constructor passes it
  // on even then.
  component::Type alias;
};

}  // namespace internal

// Adds the profile pairs to connector::Factory, which receives the same record for its own pairs.
// The create methods share one pattern: pick the slot, name the input and output signals, and
// leave the rest to CreatePair. Nothing here changes the slots after construction, so options have
// to be applied before the factory is built.
class Factory : public connector::Factory {
 public:
  // The record is split three ways. The base class takes r for its pairs, profiles_ copies just
  // the ProfilesPairs part of r, and the alias is set in the body, once the base part exists.
  Factory(component::Type type, component::CreateDefaultConfigFunc create_default_config, const internal::Record& r)
      : connector::Factory(std::move(type), std::move(create_default_config), r), profiles_(r) {
    SetDeprecatedAlias(r.alias);
  }

  // As the base pairs' creates.
  Result<std::shared_ptr<connector::Logs>> CreateLogsToProfiles(const Context& ctx, const connector::Settings& set,
                                                                const component::ConfigPtr& cfg,
                                                                std::shared_ptr<xconsumer::Profiles> next) const {
    // The slot, the two signal constants and the return type must agree, input before output: logs
    // go in, so the result is a connector::Logs, and next takes profiles. An unset slot is not
    // checked for here but passed to CreatePair as it is.
    return CreatePair(profiles_.logs_to_profiles, pipeline::SignalLogs, pipeline::SignalProfiles, ctx, set, cfg,
                      std::move(next));
  }
  // The result is typed by its input, metrics. The shared pointer next is moved on, so this method
  // keeps no reference to the following consumer.
  Result<std::shared_ptr<connector::Metrics>> CreateMetricsToProfiles(const Context& ctx,
                                                                      const connector::Settings& set,
                                                                      const component::ConfigPtr& cfg,
                                                                      std::shared_ptr<xconsumer::Profiles> next) const {
    return CreatePair(profiles_.metrics_to_profiles, pipeline::SignalMetrics, pipeline::SignalProfiles, ctx, set, cfg,
                      std::move(next));
  }
  Result<std::shared_ptr<Profiles>> CreateProfilesToLogs(const Context& ctx, const connector::Settings& set,
                                                         const component::ConfigPtr& cfg,
                                                         std::shared_ptr<consumer::Logs> next) const {
    // Profiles are now the input, so the signal constants swap places compared with
    // CreateLogsToProfiles and the result is this namespace's Profiles.
    return CreatePair(profiles_.profiles_to_logs, pipeline::SignalProfiles, pipeline::SignalLogs, ctx, set, cfg,
                      std::move(next));
  }
  Result<std::shared_ptr<Profiles>> CreateProfilesToMetrics(const Context& ctx, const connector::Settings& set,
                                                            const component::ConfigPtr& cfg,
                                                            std::shared_ptr<consumer::Metrics> next) const {
    return CreatePair(profiles_.profiles_to_metrics, pipeline::SignalProfiles, pipeline::SignalMetrics, ctx, set, cfg,
                      std::move(next));
  }
  Result<std::shared_ptr<Profiles>> CreateProfilesToProfiles(const Context& ctx, const connector::Settings& set,
                                                             const component::ConfigPtr& cfg,
                                                             std::shared_ptr<xconsumer::Profiles> next) const {
    // The same constant is passed twice because input and output are the same signal.
    return CreatePair(profiles_.profiles_to_profiles, pipeline::SignalProfiles, pipeline::SignalProfiles, ctx, set, cfg,
                      std::move(next));
  }
  Result<std::shared_ptr<Profiles>> CreateProfilesToTraces(const Context& ctx, const connector::Settings& set,
                                                           const component::ConfigPtr& cfg,
                                                           std::shared_ptr<consumer::Traces> next) const {
    return CreatePair(profiles_.profiles_to_traces, pipeline::SignalProfiles, pipeline::SignalTraces, ctx, set, cfg,
                      std::move(next));
  }
  Result<std::shared_ptr<connector::Traces>> CreateTracesToProfiles(const Context& ctx, const connector::Settings& set,
                                                                    const component::ConfigPtr& cfg,
                                                                    std::shared_ptr<xconsumer::Profiles> next) const {
    return CreatePair(profiles_.traces_to_profiles, pipeline::SignalTraces, pipeline::SignalProfiles, ctx, set, cfg,
                      std::move(next));
  }
  // The stability getters read the level kept in the slot and create nothing. For a pair without
  // an option that is the level a default-made slot has.
  component::StabilityLevel LogsToProfilesStability() const { return profiles_.logs_to_profiles.level; }
  component::StabilityLevel MetricsToProfilesStability() const { return profiles_.metrics_to_profiles.level; }
  component::StabilityLevel ProfilesToLogsStability() const { return profiles_.profiles_to_logs.level; }
  component::StabilityLevel ProfilesToMetricsStability() const { return profiles_.profiles_to_metrics.level; }
  component::StabilityLevel ProfilesToProfilesStability() const { return profiles_.profiles_to_profiles.level; }
  component::StabilityLevel ProfilesToTracesStability() const { return profiles_.profiles_to_traces.level; }
  component::StabilityLevel TracesToProfilesStability() const { return profiles_.traces_to_profiles.level; }

 private:
  internal::ProfilesPairs profiles_;
};

using FactoryOption = componentalias::FactoryOption<internal::Record>;

// The nine options without profiles take the connector namespace's function types, so a create
// function written for connector::WithTracesToTraces fits here unchanged.
FactoryOption WithTracesToTraces(connector::CreateTracesToTracesFunc create, component::StabilityLevel stability);
FactoryOption WithTracesToMetrics(connector::CreateTracesToMetricsFunc create, component::StabilityLevel stability);
FactoryOption WithTracesToLogs(connector::CreateTracesToLogsFunc create, component::StabilityLevel stability);
FactoryOption WithMetricsToTraces(connector::CreateMetricsToTracesFunc create, component::StabilityLevel stability);
FactoryOption WithMetricsToMetrics(connector::CreateMetricsToMetricsFunc create, component::StabilityLevel stability);
FactoryOption WithMetricsToLogs(connector::CreateMetricsToLogsFunc create, component::StabilityLevel stability);
FactoryOption WithLogsToTraces(connector::CreateLogsToTracesFunc create, component::StabilityLevel stability);
FactoryOption WithLogsToMetrics(connector::CreateLogsToMetricsFunc create, component::StabilityLevel stability);
FactoryOption WithLogsToLogs(connector::CreateLogsToLogsFunc create, component::StabilityLevel stability);
// The function types from here on are the aliases near the top, which repeat the type arguments of
// the slots in ProfilesPairs; change both together.
FactoryOption WithTracesToProfiles(CreateTracesToProfilesFunc create, component::StabilityLevel stability);
FactoryOption WithMetricsToProfiles(CreateMetricsToProfilesFunc create, component::StabilityLevel stability);
FactoryOption WithLogsToProfiles(CreateLogsToProfilesFunc create, component::StabilityLevel stability);
FactoryOption WithProfilesToProfiles(CreateProfilesToProfilesFunc create, component::StabilityLevel stability);
FactoryOption WithProfilesToTraces(CreateProfilesToTracesFunc create, component::StabilityLevel stability);
FactoryOption WithProfilesToMetrics(CreateProfilesToMetricsFunc create, component::StabilityLevel stability);
FactoryOption WithProfilesToLogs(CreateProfilesToLogsFunc create, component::StabilityLevel stability);
// Given more than once, the last one counts, since the whole alias is overwritten.
FactoryOption WithDeprecatedTypeAlias(component::Type alias);

// The result can be passed where a shared pointer to connector::Factory is expected, as Factory
// derives from it publicly. Without options the profile slots are unset and the alias is a
// default-made Type.
std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options = {});

}  // namespace kes::xconnector
