// The deprecated alias type of a factory, and the check that a component ID belongs to a factory.
#pragma once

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

// The storage of one alias, embedded in factories that implement TypeAliasHolder.
class AliasStore {
 public:
  const component::Type& DeprecatedAlias() const { return alias_; }
  void SetDeprecatedAlias(component::Type alias) { alias_ = std::move(alias); }

 private:
  component::Type alias_;
};

// A holder without alias.
inline AliasStore NewTypeAliasHolder() { return AliasStore(); }

// Succeeds when id's type is the factory's type or its non-empty deprecated alias; otherwise
// "component type mismatch: component ID %q does not have type %q[ or deprecated alias type %q]".
Error ValidateComponentType(const component::Factory& factory, const component::ID& id);

}  // namespace kes::componentalias
