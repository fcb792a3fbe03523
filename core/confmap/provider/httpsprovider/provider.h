// The "https" configuration provider: "https://..." is the body of a GET of that URL.
#pragma once

#include <string_view>

#include "core/confmap/provider.h"

namespace kes::httpsprovider {

inline constexpr std::string_view kSchemeName = "https";

confmap::ProviderFactory NewFactory();

}  // namespace kes::httpsprovider
