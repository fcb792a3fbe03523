// Test-only: a registry holding one gate of each stage, for the registry's and the flag's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/featuregate/registry.h"

namespace kes::featuregate {

class StageGatesTest : public ::testing::Test {
 protected:
  // Registers "alpha", beta_name (beta), "stable" and "deprecated", the last two removed in the
  // versions given.
  void RegisterStageGates(const std::string& beta_name, const std::string& stable_to,
                          const std::string& deprecated_to) {
    alpha_ = reg_.MustRegister("alpha", Stage::kAlpha);
    beta_ = reg_.MustRegister(beta_name, Stage::kBeta);
    stable_ = reg_.MustRegister("stable", Stage::kStable, WithRegisterToVersion(stable_to));
    deprecated_ = reg_.MustRegister("deprecated", Stage::kDeprecated, WithRegisterToVersion(deprecated_to));
  }

  Registry reg_;
  Gate* alpha_ = nullptr;
  Gate* beta_ = nullptr;
  Gate* stable_ = nullptr;
  Gate* deprecated_ = nullptr;
};

}  // namespace kes::featuregate
