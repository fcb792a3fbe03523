#pragma once

#include <string>

namespace kes::testing {

// Applies a --feature-gates value to the global registry; returns the error text, empty on success.
std::string ApplyFeatureGates(const std::string& value);

}  // namespace kes::testing
