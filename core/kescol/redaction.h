// Masking of the configuration as the user wrote it: every value that is secret in the resolved
// configuration is hidden in the unexpanded one too, unless it was written as one whole reference.
#pragma once

#include <optional>
#include <string_view>

#include "core/confmap/conf.h"
#include "core/confmap/value.h"

namespace kes::kescol {

// The text a secret is written as.
inline constexpr std::string_view kRedactedText = "[REDACTED]";

// Whether s is one reference and nothing else: "${", no "}", then "}".
bool IsWholeReference(std::string_view s);

// Masks u, a value of the unexpanded configuration, against e, the value at the same place of the
// effective configuration.
confmap::Value ApplyMask(confmap::Value u, const confmap::Value& e);

// The unexpanded tree masked against the effective one; the unexpanded tree as given when either
// is absent.
std::optional<confmap::Conf> RedactByMirroring(const std::optional<confmap::Conf>& unexpanded,
                                               const std::optional<confmap::Conf>& effective);

}  // namespace kes::kescol
