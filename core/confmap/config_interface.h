// The type-erased configuration of a component. A factory's CreateDefaultConfig returns one, the
// service decodes the component's section into it, validates it and prints it, and the component's
// create function gets its own typed record back with ConfigAs<T>.
//
// A component's configuration is a plain record with a Visit key list and, when it checks its own
// settings, an Error Validate() const; NewConfig wraps it:
//   ConfigPtr CreateDefaultConfig() { return confmap::NewConfig(Config{.timeout = 5s}); }
//   const Config& cfg = confmap::ConfigAs<Config>(*base);
#pragma once

#include <memory>
#include <typeinfo>
#include <utility>

#include "core/base/error.h"
#include "core/base/fatal.h"
#include "core/base/result.h"
#include "core/confmap/conf.h"
#include "core/confmap/decode.h"
#include "core/confmap/encode.h"
#include "core/confmap/traits.h"
#include "core/confmap/validate.h"

namespace kes::confmap {

class ConfigInterface {
 public:
  virtual ~ConfigInterface() = default;
  // Decodes conf over the current values (Conf::Unmarshal into the record).
  virtual Error UnmarshalConfig(Conf& conf, const UnmarshalOptions& opts) = 0;
  // Encodes the record (secrets redacted unless opts say otherwise).
  virtual Result<Value> MarshalConfig(const MarshalOptions& opts) const = 0;
  // The whole validation walk over the record (Validate in validate.h).
  virtual Error ValidateConfig() const = 0;
  // A deep copy.
  virtual std::unique_ptr<ConfigInterface> CloneConfig() const = 0;
  // The record's own type.
  virtual const std::type_info& ConfigType() const = 0;
};

using ConfigPtr = std::shared_ptr<ConfigInterface>;

// The adapter that makes a record with a Visit key list a ConfigInterface.
template <class T>
class ConfigHolder final : public ConfigInterface {
 public:
  explicit ConfigHolder(T value) : value_(std::move(value)) {}

  Error UnmarshalConfig(Conf& conf, const UnmarshalOptions& opts) override {
    return Decode(conf.ToStringMapWithExpand(), value_, opts, conf.SkipTopLevelUnmarshaler());
  }
  Result<Value> MarshalConfig(const MarshalOptions& opts) const override { return Encode(value_, opts); }
  Error ValidateConfig() const override { return Validate(value_); }
  std::unique_ptr<ConfigInterface> CloneConfig() const override { return std::make_unique<ConfigHolder<T>>(value_); }
  const std::type_info& ConfigType() const override { return typeid(T); }

  T& value() { return value_; }
  const T& value() const { return value_; }

 private:
  T value_;
};

template <class T>
ConfigPtr NewConfig(T value) {
  return std::make_shared<ConfigHolder<T>>(std::move(value));
}

// The typed record inside cfg, or null when cfg holds another type.
template <class T>
const T* TryConfigAs(const ConfigInterface& cfg) {
  const auto* h = dynamic_cast<const ConfigHolder<T>*>(&cfg);
  return h ? &h->value() : nullptr;
}
template <class T>
T* TryConfigAs(ConfigInterface& cfg) {
  auto* h = dynamic_cast<ConfigHolder<T>*>(&cfg);
  return h ? &h->value() : nullptr;
}

// The typed record inside cfg; holding another type is a programming error.
template <class T>
const T& ConfigAs(const ConfigInterface& cfg) {
  const T* v = TryConfigAs<T>(cfg);
  if (v == nullptr) Fatal("confmap: configuration is not of the requested type " + TypeNameOf<T>());
  return *v;
}
template <class T>
T& ConfigAs(ConfigInterface& cfg) {
  T* v = TryConfigAs<T>(cfg);
  if (v == nullptr) Fatal("confmap: configuration is not of the requested type " + TypeNameOf<T>());
  return *v;
}

}  // namespace kes::confmap
