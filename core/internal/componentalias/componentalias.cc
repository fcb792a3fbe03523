/*
 * Decides whether a component ID belongs to a factory by comparing its type with the factory's own
 * and then with the deprecated alias, if there is one.
 */
#include "core/internal/componentalias/componentalias.h"

#include "core/base/text.h"

namespace kes::componentalias {

Error ValidateComponentType(const component::Factory& factory, const component::ID& id) {
  component::Type type = factory.Type();
  if (id.Type() == type) return Error();
  std::string msg = "component type mismatch: component ID " + text::Quote(id.String()) + " does not have type " +
                    text::Quote(type.String());
  // A factory that is no TypeAliasHolder gives null here, and the message then names its own type
  // only.
  if (const auto* holder = dynamic_cast<const TypeAliasHolder*>(&factory)) {
    component::Type alias = holder->DeprecatedAlias();
    if (!alias.empty()) {
      if (id.Type() == alias) return Error();
      msg += " or deprecated alias type " + text::Quote(alias.String());
    }
  }
  return NewError(std::move(msg));
}

}  // namespace kes::componentalias
