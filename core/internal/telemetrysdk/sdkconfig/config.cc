/*
 * Implements the owning holder of an optional nested sampler: copies are deep, and moves hand over
 * the pointer.
 */
#include "core/internal/telemetrysdk/sdkconfig/config.h"

namespace kes::sdkconfig {

SamplerRef::SamplerRef() = default;
SamplerRef::SamplerRef(const SamplerRef& o) : p_(o.p_ ? std::make_unique<Sampler>(*o.p_) : nullptr) {}
SamplerRef& SamplerRef::operator=(const SamplerRef& o) {
  if (this != &o) p_ = o.p_ ? std::make_unique<Sampler>(*o.p_) : nullptr;
  return *this;
}
SamplerRef::SamplerRef(SamplerRef&&) noexcept = default;
SamplerRef& SamplerRef::operator=(SamplerRef&&) noexcept = default;
SamplerRef::~SamplerRef() = default;
SamplerRef::SamplerRef(Sampler s) : p_(std::make_unique<Sampler>(std::move(s))) {}

Error SamplerRef::Unmarshal(confmap::Conf& conf) {
  if (conf.IsNil()) return Error();
  // Decodes into a copy, so keys that aren't given keep their earlier values and a failure leaves
  // the held sampler unchanged.
  Sampler s = p_ ? *p_ : Sampler{};
  if (Error e = conf.Unmarshal(s)) return e;
  p_ = std::make_unique<Sampler>(std::move(s));
  return Error();
}

Error SamplerRef::Marshal(confmap::Conf& conf) const {
  // An absent sampler leaves conf untouched and is no error.
  if (!p_) return Error();
  return conf.Marshal(*p_);
}

}  // namespace kes::sdkconfig
