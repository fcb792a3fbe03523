// The "http" configuration provider: "http://..." is the body of a GET of that URL.
#pragma once

#include <string_view>

#include "core/confmap/provider.h"

namespace kes::httpprovider {

inline constexpr std::string_view kSchemeName = "http";

confmap::ProviderFactory NewFactory();

}  // namespace kes::httpprovider
