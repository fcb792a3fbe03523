#include "core/internal/componentalias/componentalias.h"

#include <gtest/gtest.h>
#include "tools/testmain/status_matchers.h"

namespace kes::componentalias {
namespace {

class TestFactory final : public component::Factory, public TypeAliasHolder {
 public:
  explicit TestFactory(std::string_view type) : type_(component::MustNewType(type)) {}
  component::ConfigPtr CreateDefaultConfig() const override { return nullptr; }
  component::Type Type() const override { return type_; }
  component::Type DeprecatedAlias() const override { return store_.DeprecatedAlias(); }
  void SetDeprecatedAlias(component::Type alias) override { store_.SetDeprecatedAlias(std::move(alias)); }

 private:
  component::Type type_;
  AliasStore store_ = NewTypeAliasHolder();
};

class PlainFactory final : public component::Factory {
 public:
  component::ConfigPtr CreateDefaultConfig() const override { return nullptr; }
  component::Type Type() const override { return component::MustNewType("plain"); }
};

TEST(ValidateComponentTypeTest, TypeAndAlias) {
  TestFactory f("otlp_grpc");
  EXPECT_TRUE(f.DeprecatedAlias().empty());
  EXPECT_OK(ValidateComponentType(f, component::MustNewIDWithName("otlp_grpc", "x")));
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
