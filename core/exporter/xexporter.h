// The extended exporter factory: a exporter factory that also offers profiles and a deprecated alias
// type. It is a exporter::Factory too, so it registers wherever one is expected; code that needs
// profiles tests the registered factory for this contract.
#pragma once

#include <memory>
#include <vector>

#include "core/consumer/xconsumer.h"
#include "core/exporter/exporter.h"

namespace kes::xexporter {

class Profiles : public component::Component, public xconsumer::Profiles {};

// The base factory's contract plus CreateProfiles and ProfilesStability.
using Factory = componentalias::XKindFactory<exporter::Factory, Profiles>;
using FactoryOption = Factory::Option;
using CreateProfilesFunc = Factory::ProfilesSlot::Fn;

// WithTraces/WithMetrics/WithLogs(exporter::Create...Func, stability), WithProfiles(create,
// stability) and WithDeprecatedTypeAlias(alias), each -> FactoryOption.
inline constexpr auto& WithTraces = Factory::WithTraces;
inline constexpr auto& WithMetrics = Factory::WithMetrics;
inline constexpr auto& WithLogs = Factory::WithLogs;
inline constexpr auto& WithProfiles = Factory::WithProfiles;
inline constexpr auto& WithDeprecatedTypeAlias = Factory::WithDeprecatedTypeAlias;

// Options apply in order; a later option for the same signal wins. Nothing is validated.
std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options = {});

}  // namespace kes::xexporter

extern template class kes::componentalias::XKindFactory<kes::exporter::Factory, kes::xexporter::Profiles>;
