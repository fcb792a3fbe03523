// The "file" configuration provider: "file:PATH" is the whole content of the file at PATH
// (relative paths against the working directory).
#pragma once

#include <string>
#include <string_view>

#include "core/confmap/provider.h"

namespace kes::fileprovider {

inline constexpr std::string_view kSchemeName = "file";

confmap::ProviderFactory NewFactory();

// The shortest path equal to p by purely lexical processing: repeated separators, "." and ".."
// elements resolved; the empty path becomes ".".
std::string CleanPath(std::string_view p);

}  // namespace kes::fileprovider
