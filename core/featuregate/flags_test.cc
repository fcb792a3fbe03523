/*
 * Checks how a comma-separated flag text switches feature gates, which errors and notices it
 * gives, and how the settings are written back as text. The fixture's registry holds one gate for
 * each stage. Tests change gates through a FlagValue or the registry itself and read the result
 * from the gates or from String, since all of them share the registry's state.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/featuregate/registry.h"
#include "core/featuregate/stage_gates_testutil.h"

namespace kes::featuregate {
namespace {

class FlagValueTest : public StageGatesTest {
 protected:
  void SetUp() override { RegisterStageGates("beta", "v1.0.0", "v1.0.0"); }
};

TEST_F(FlagValueTest, Set) {
  const std::string unknown = ". valid gates: [alpha beta deprecated stable]";
  struct Case {
    std::string text;
    std::string err;  // empty: success
    bool alpha;       // settings afterwards (alpha starts off, beta on)
    bool beta;
  };
  // One bad entry doesn't stop the others: "alpha,,-beta" reports index 1 yet still switches both
  // gates, and several failures are joined with "; ". A wholly empty text is a valid list of
  // nothing, whereas a stray comma makes an empty identifier. Blanks and letter case count.
  const Case cases[] = {
      {"", "", false, true},
      {"alpha", "", true, true},
      {"+alpha", "", true, true},
      {"+alpha,-beta", "", true, false},
      {"-beta,alpha", "", true, false},
      {"alpha,,-beta", "empty feature gate identifier at index 1", true, false},
      {",alpha", "empty feature gate identifier at index 0", true, true},
      {"alpha,", "empty feature gate identifier at index 1", true, true},
      {"+", "no such feature gate \"\"" + unknown, false, true},
      {"-", "no such feature gate \"\"" + unknown, false, true},
      {" alpha", "no such feature gate \" alpha\"" + unknown, false, true},
      {"Alpha", "no such feature gate \"Alpha\"" + unknown, false, true},
      {"nope,+alpha,-stable,-beta",
       "no such feature gate \"nope\"" + unknown + "; feature gate \"stable\" is stable, can not be disabled", true,
       false},
      {"+deprecated", "feature gate \"deprecated\" is deprecated, can not be enabled", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The cases share one registry, so both switchable gates are put back to their starting state
    // first.
    ASSERT_FALSE(reg_.Set("alpha", false));
    ASSERT_FALSE(reg_.Set("beta", true));
    FlagValue fv = reg_.NewFlagValue();
    Error err = fv.Set(c.text);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(alpha_->IsEnabled(), c.alpha);
    EXPECT_EQ(beta_->IsEnabled(), c.beta);
    EXPECT_TRUE(stable_->IsEnabled());
    EXPECT_FALSE(deprecated_->IsEnabled());
  }
}

TEST_F(FlagValueTest, SetPrintsNoticesOfFixedGates) {
  FlagValue fv = reg_.NewFlagValue();
  ::testing::internal::CaptureStdout();
  // Asking a fixed gate for the state it already has succeeds and only prints a notice; the
  // opposite request is an error.
  EXPECT_FALSE(fv.Set("stable,-deprecated"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Feature gate \"stable\" is stable and already enabled. It will be removed in version 1.0.0 and continued use "
            "of the gate after version 1.0.0 will result in an error.\n"
            "Feature gate \"deprecated\" is deprecated and already disabled. It will be removed in version 1.0.0 and "
            "continued use of the gate after version 1.0.0 will result in an error.\n");
}

TEST_F(FlagValueTest, RepeatedOccurrencesApplyInOrder) {
  FlagValue fv = reg_.NewFlagValue();
  EXPECT_FALSE(fv.Set("alpha"));
  // A later call changes only the gates it names and wins over earlier ones.
  EXPECT_FALSE(fv.Set("-alpha,-beta"));
  EXPECT_FALSE(alpha_->IsEnabled());
  EXPECT_FALSE(beta_->IsEnabled());
  EXPECT_FALSE(fv.Set("beta"));
  EXPECT_TRUE(beta_->IsEnabled());
}

TEST_F(FlagValueTest, String) {
  // Gates are listed by identifier, with "-" before a disabled one.
  EXPECT_EQ(reg_.NewFlagValue().String(), "-alpha,beta,-deprecated,stable");
  ASSERT_FALSE(reg_.Set("alpha", true));
  ASSERT_FALSE(reg_.Set("beta", false));
  EXPECT_EQ(reg_.NewFlagValue().String(), "alpha,-beta,-deprecated,stable");
  // A value without a registry and one with an empty registry both give empty text.
  EXPECT_EQ(FlagValue().String(), "");
  EXPECT_EQ(Registry().NewFlagValue().String(), "");
}

TEST(FlagConstants, NameAndUsage) {
  EXPECT_EQ(kFeatureGatesFlagName, "feature-gates");
  EXPECT_EQ(kFeatureGatesFlagUsage,
            "Comma-delimited list of feature gate identifiers. Prefix with '-' to disable the feature. '+' or no prefix "
            "will enable the feature.");
}

}  // namespace
}  // namespace kes::featuregate
