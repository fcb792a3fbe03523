/*
 * Keeps a pair of configurations, each optional, as private copies. NewConfigSnapshot copies both
 * on the way in, and the accessors copy again on the way out, so callers never hold the stored
 * Conf itself.
 */
#include "core/extension/extensioncapabilities/extensioncapabilities.h"

namespace kes::extensioncapabilities {

namespace {

std::optional<confmap::Conf> DeepCopy(const std::optional<confmap::Conf>& c) {
  // An absent configuration stays absent rather than becoming an empty one.
  if (!c.has_value()) return std::nullopt;
  return confmap::Conf::NewFromStringMap(c->ToStringMap());
}

}  // namespace

ConfigSnapshot NewConfigSnapshot(const std::optional<confmap::Conf>& effective,
                                 const std::optional<confmap::Conf>& unexpanded) {
  ConfigSnapshot s;
  s.effective_ = DeepCopy(effective);
  s.unexpanded_ = DeepCopy(unexpanded);
  return s;
}

std::optional<confmap::Conf> ConfigSnapshot::Effective() const { return DeepCopy(effective_); }
std::optional<confmap::Conf> ConfigSnapshot::Unexpanded() const { return DeepCopy(unexpanded_); }

}  // namespace kes::extensioncapabilities
