// The deprecated alias type of a factory, the part every kind's factory holds, and the check that a
// component ID belongs to a factory.
#pragma once

#include <utility>

#include "core/base/error.h"
#include "core/component/component.h"

namespace kes::componentalias {

// The part of every factory that holds its deprecated alias type (empty when there is none). The
// alias is set while the factory is built and only read afterwards.
class TypeAliasHolder {
 public:
  virtual ~TypeAliasHolder() = default;
  virtual component::Type DeprecatedAlias() const = 0;
  virtual void SetDeprecatedAlias(component::Type alias) = 0;
};

// What every kind's factory holds besides its create functions: the type, the default
// configuration and the deprecated alias (none at first).
class FactoryBase : public component::Factory, public TypeAliasHolder {
 public:
  FactoryBase(component::Type type, component::CreateDefaultConfigFunc create_default_config)
      : type_(std::move(type)), create_default_config_(std::move(create_default_config)) {}

  component::ConfigPtr CreateDefaultConfig() const override { return create_default_config_.CreateDefaultConfig(); }
  component::Type Type() const override { return type_; }
  component::Type DeprecatedAlias() const override { return alias_; }
  void SetDeprecatedAlias(component::Type alias) override { alias_ = std::move(alias); }

 private:
  component::Type type_;
  component::CreateDefaultConfigFunc create_default_config_;
  component::Type alias_;
};

// Succeeds when id's type is the factory's type or its non-empty deprecated alias; otherwise
// "component type mismatch: component ID %q does not have type %q[ or deprecated alias type %q]".
Error ValidateComponentType(const component::Factory& factory, const component::ID& id);

}  // namespace kes::componentalias
