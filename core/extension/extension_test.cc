/*
 * Checks the extension factory from creation to its error paths. One test builds a factory whose
 * create function counts its calls and inspects the settings and configuration it receives. The
 * same settings object and default configuration are then reused with other IDs, so the order of
 * the steps matters.
 */
#include "core/extension/extension.h"

#include <gtest/gtest.h>

#include "core/confmap/config_interface.h"
#include "tools/testmain/status_matchers.h"

namespace kes::extension {
namespace {

struct TestConfig {
  int N = 1;
  template <class V>
  void Visit(V& v) {
    v("n", N);
  }
};

class TestExtension final : public Extension {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
};

TEST(ExtensionFactoryTest, CreateAndStability) {
  int created = 0;
  auto f = NewFactory(
      component::MustNewType("health"), [] { return confmap::NewConfig(TestConfig{}); },
      [&](const Context&, const Settings& set, const component::ConfigPtr& cfg) -> Result<std::shared_ptr<Extension>> {
        // Counts the calls by reference, so the test can tell a refusal by the factory from a
        // failure of this function.
        ++created;
        EXPECT_EQ(set.ID.Name(), "x");
        EXPECT_EQ(confmap::ConfigAs<TestConfig>(*cfg).N, 1);
        return std::shared_ptr<Extension>(std::make_shared<TestExtension>());
      },
      component::StabilityLevelBeta);
  EXPECT_EQ(f->Type().String(), "health");
  EXPECT_EQ(f->Stability(), component::StabilityLevelBeta);
  EXPECT_TRUE(f->DeprecatedAlias().empty());

  Settings set;
  set.ID = component::MustNewIDWithName("health", "x");
  auto cfg = f->CreateDefaultConfig();
  EXPECT_OK(f->Create(Context(), set, cfg));
  EXPECT_EQ(created, 1);

  // The ID's type now differs from the factory's "health". The count staying at 1 below shows that
  // the check comes before the create function.
  set.ID = component::MustNewID("zpages");
  auto bad = f->Create(Context(), set, cfg);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "component type mismatch: component ID \"zpages\" does not have type \"health\"");
  EXPECT_EQ(created, 1);

  // An undefined stability level does not block creation: the function still runs, and its own
  // error text arrives without a prefix.
  auto undefined = NewFactory(
      component::MustNewType("u"), [] { return confmap::NewConfig(TestConfig{}); },
      [](const Context&, const Settings&, const component::ConfigPtr&) -> Result<std::shared_ptr<Extension>> {
        return NewError("failed");
      },
      component::StabilityLevelUndefined);
  EXPECT_EQ(undefined->Stability(), component::StabilityLevelUndefined);
  set.ID = component::MustNewID("u");
  EXPECT_EQ(undefined->Create(Context(), set, cfg).error().Message(), "failed");
}

}  // namespace
}  // namespace kes::extension
