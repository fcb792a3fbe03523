/*
 * Checks which component IDs a factory accepts and the exact text of the refusal. One factory is
 * tried before and after it gets an alias, and a second has no place for an alias at all.
 */
#include "core/internal/componentalias/componentalias.h"

#include <gtest/gtest.h>
#include "tools/testmain/status_matchers.h"

namespace kes::componentalias {
namespace {

// Derives from component::Factory directly, so the cast to TypeAliasHolder in
// ValidateComponentType yields null.
class PlainFactory final : public component::Factory {
 public:
  component::ConfigPtr CreateDefaultConfig() const override { return nullptr; }
  component::Type Type() const override { return component::MustNewType("plain"); }
};

TEST(ValidateComponentTypeTest, TypeAndAlias) {
  FactoryBase f(component::MustNewType("otlp_grpc"), [] { return component::ConfigPtr(); });
  EXPECT_EQ(f.Type().String(), "otlp_grpc");
  EXPECT_EQ(f.CreateDefaultConfig(), nullptr);
  EXPECT_TRUE(f.DeprecatedAlias().empty());
  EXPECT_OK(ValidateComponentType(f, component::MustNewIDWithName("otlp_grpc", "x")));
  // Refused while the alias is empty; the same type is accepted once SetDeprecatedAlias has run
  // below, so the order of these steps matters.
  EXPECT_EQ(ValidateComponentType(f, component::MustNewID("otlp")).Message(),
            "component type mismatch: component ID \"otlp\" does not have type \"otlp_grpc\"");

  f.SetDeprecatedAlias(component::MustNewType("otlp"));
  EXPECT_OK(ValidateComponentType(f, component::MustNewIDWithName("otlp", "legacy")));
  EXPECT_EQ(ValidateComponentType(f, component::MustNewIDWithName("zipkin", "z")).Message(),
            "component type mismatch: component ID \"zipkin/z\" does not have type \"otlp_grpc\" or deprecated alias "
            "type \"otlp\"");

  PlainFactory p;
  EXPECT_EQ(ValidateComponentType(p, component::MustNewID("other")).Message(),
            "component type mismatch: component ID \"other\" does not have type \"plain\"");
}

}  // namespace
}  // namespace kes::componentalias
