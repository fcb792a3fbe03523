// The component list of the kescol command, and its configuration providers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/confmap/provider.h"
#include "core/kescol/settings.h"

namespace kes::kescolcmd {

// Every component factory compiled into the collector; new factory values at every call.
Result<kescol::Factories> components();

// The five configuration providers in registration order, and their module texts by scheme.
std::vector<confmap::ProviderFactory> ProviderFactories();
std::map<std::string, std::string> ProviderModules();

// The settings main runs the command with.
kescol::CollectorSettings BuildCollectorSettings();

}  // namespace kes::kescolcmd
