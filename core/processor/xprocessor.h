// The extended processor factory: a processor factory that also offers profiles and a deprecated alias
// type. It is a processor::Factory too, so it registers wherever one is expected; code that needs
// profiles tests the registered factory for this contract.
#pragma once

#include <memory>
#include <vector>

#include "core/consumer/xconsumer.h"
#include "core/processor/processor.h"

namespace kes::xprocessor {

class Profiles : public component::Component, public xconsumer::Profiles {};

// The base factory's contract plus CreateProfiles and ProfilesStability.
using Factory = componentalias::XKindFactory<processor::Factory, Profiles>;
using FactoryOption = Factory::Option;
using CreateProfilesFunc = Factory::ProfilesSlot::Fn;

// WithTraces/WithMetrics/WithLogs(processor::Create...Func, stability), WithProfiles(create,
// stability) and WithDeprecatedTypeAlias(alias), each -> FactoryOption.
inline constexpr auto& WithTraces = Factory::WithTraces;
inline constexpr auto& WithMetrics = Factory::WithMetrics;
inline constexpr auto& WithLogs = Factory::WithLogs;
inline constexpr auto& WithProfiles = Factory::WithProfiles;
inline constexpr auto& WithDeprecatedTypeAlias = Factory::WithDeprecatedTypeAlias;

// Options apply in order; a later option for the same signal wins. Nothing is validated.
std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options = {});

}  // namespace kes::xprocessor

extern template class kes::componentalias::XKindFactory<kes::processor::Factory, kes::xprocessor::Profiles>;
