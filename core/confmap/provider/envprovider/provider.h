// The "env" configuration provider: "env:NAME" is the value of the environment variable NAME,
// "env:NAME:-DEFAULT" the same with a default for a variable that is not set.
#pragma once

#include <string_view>

#include "core/confmap/provider.h"

namespace kes::envprovider {

inline constexpr std::string_view kSchemeName = "env";
// The pattern a variable name must match.
inline constexpr std::string_view kEnvVarNamePattern = "^[a-zA-Z_][a-zA-Z0-9_]*$";

confmap::ProviderFactory NewFactory();

}  // namespace kes::envprovider
