// The "yaml" configuration provider: "yaml:TEXT" is the YAML written in the URI itself.
#pragma once

#include <string_view>

#include "core/confmap/provider.h"

namespace kes::yamlprovider {

inline constexpr std::string_view kSchemeName = "yaml";

confmap::ProviderFactory NewFactory();

}  // namespace kes::yamlprovider
