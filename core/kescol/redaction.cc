/*
 * Hides secrets in the unexpanded configuration by walking it in step with the effective one,
 * where they already appear as the redacted text. ApplyMask recurses through maps and lists and
 * decides at each leaf, and RedactByMirroring applies it to whole trees.
 */
#include "core/kescol/redaction.h"

#include <algorithm>
#include <utility>

namespace kes::kescol {

bool IsWholeReference(std::string_view s) {
  if (s.size() < 3 || !s.starts_with("${") || !s.ends_with('}')) return false;
  // Drops "${" and the final brace, then looks for another one inside. "${env:X}${env:Y}" leaves
  // "env:X}${env:Y" and is refused, since it is two references.
  return s.substr(2, s.size() - 3).find('}') == std::string_view::npos;
}

confmap::Value ApplyMask(confmap::Value u, const confmap::Value& e) {
  if (e.IsNull()) return u;
  if (e.IsMap()) {
    if (!u.IsMap()) return u;
    for (auto& [k, uv] : u.AsMap()) {
      auto it = e.AsMap().find(k);
      if (it != e.AsMap().end()) uv = ApplyMask(std::move(uv), it->second);
    }
    return u;
  }
  if (e.IsList()) {
    if (!u.IsList()) return u;
    auto& ul = u.AsList();
    const auto& el = e.AsList();
    const size_t n = std::min(ul.size(), el.size());
    for (size_t i = 0; i < n; ++i) ul[i] = ApplyMask(std::move(ul[i]), el[i]);
    return u;
  }
  // Whatever u is, even a number or a whole map, it gives way to the redacted text; only a single
  // whole reference stays, as it names the source and not the secret.
  if (e.IsString() && e.AsString() == kRedactedText) {
    if (u.IsString() && IsWholeReference(u.AsString())) return u;
    return confmap::Value(std::string(kRedactedText));
  }
  return u;
}

std::optional<confmap::Conf> RedactByMirroring(const std::optional<confmap::Conf>& unexpanded,
                                               const std::optional<confmap::Conf>& effective) {
  if (!unexpanded || !effective) return unexpanded;
  confmap::Value masked = ApplyMask(unexpanded->ToStringMap(), effective->ToStringMap());
  return confmap::Conf::NewFromStringMap(masked);
}

}  // namespace kes::kescol
