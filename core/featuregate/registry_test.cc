#include "core/featuregate/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/featuregate/stage_gates_testutil.h"
#include "tools/testmain/status_matchers.h"

namespace kes::featuregate {
namespace {

std::vector<std::string> VisitedIDs(Registry& reg) {
  std::vector<std::string> ids;
  reg.VisitAll([&](const Gate& g) { ids.push_back(g.ID()); });
  return ids;
}

TEST(Stage, String) {
  EXPECT_EQ(StageString(Stage::kAlpha), "Alpha");
  EXPECT_EQ(StageString(Stage::kBeta), "Beta");
  EXPECT_EQ(StageString(Stage::kStable), "Stable");
  EXPECT_EQ(StageString(Stage::kDeprecated), "Deprecated");
  EXPECT_EQ(StageString(static_cast<Stage>(4)), "Unknown");
  EXPECT_EQ(StageString(static_cast<Stage>(-1)), "Unknown");
}

TEST(Register, IDValidation) {
  struct Case {
    std::string id;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {"pdata.useProtoPooling", ""},
      {"A.b.9", ""},
      {"plain", ""},
      {"", "invalid ID \"\": empty ID"},
      {"with-hyphen", "invalid ID \"with-hyphen\": invalid character(s) in ID"},
      {"with_underscore", "invalid ID \"with_underscore\": invalid character(s) in ID"},
      {"with blank", "invalid ID \"with blank\": invalid character(s) in ID"},
      {" leading", "invalid ID \" leading\": invalid character(s) in ID"},
      {"caf\xc3\xa9", "invalid ID \"caf\xc3\xa9\": invalid character(s) in ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Registry reg;
    Result<Gate*> g = reg.Register(c.id, Stage::kAlpha);
    if (c.err.empty()) {
      ASSERT_OK(g) << g.error().Message();
      EXPECT_EQ((*g)->ID(), c.id);
    } else {
      ASSERT_FALSE(g.ok());
      EXPECT_EQ(g.error().Message(), c.err);
      EXPECT_TRUE(VisitedIDs(reg).empty());
    }
  }
}

TEST(Register, StagesAndVersions) {
  struct Case {
    std::string name;
    Stage stage;
    std::string from;  // empty: option not given
    std::string to;
    std::string err;  // empty: accepted
    bool enabled;
  };
  const Case cases[] = {
      {"alpha starts disabled", Stage::kAlpha, "", "", "", false},
      {"beta starts enabled", Stage::kBeta, "", "", "", true},
      {"stable starts enabled", Stage::kStable, "v0.1.0", "v0.2.0", "", true},
      {"deprecated starts disabled", Stage::kDeprecated, "", "v0.2.0", "", false},
      {"alpha may carry a to-version", Stage::kAlpha, "", "v1.0.0", "", false},
      {"stable needs a to-version", Stage::kStable, "v0.1.0", "", "no removal version set for Stable gate \"g\"", false},
      {"deprecated needs a to-version", Stage::kDeprecated, "", "", "no removal version set for Deprecated gate \"g\"",
       false},
      {"unknown stage", static_cast<Stage>(7), "", "", "unknown stage value \"Unknown\" for gate \"g\"", false},
      {"to before from", Stage::kBeta, "v0.159.0", "v0.150.0", "toVersion \"0.150.0\" is before fromVersion \"0.159.0\"",
       false},
      {"pre-release before release", Stage::kBeta, "v1.0.0", "v1.0.0-rc.1",
       "toVersion \"1.0.0-rc.1\" is before fromVersion \"1.0.0\"", false},
      {"equal versions", Stage::kBeta, "v0.150.0", "v0.150.0", "", true},
      {"equal after padding", Stage::kBeta, "v1", "v1.0.0", "", true},
      {"numeric not textual order", Stage::kBeta, "v0.9.0", "v0.10.0", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry reg;
    std::vector<RegisterOption> opts;
    if (!c.from.empty()) opts.push_back(WithRegisterFromVersion(c.from));
    if (!c.to.empty()) opts.push_back(WithRegisterToVersion(c.to));
    Result<Gate*> g = reg.RegisterWith("g", c.stage, opts);
    if (!c.err.empty()) {
      ASSERT_FALSE(g.ok());
      EXPECT_EQ(g.error().Message(), c.err);
      EXPECT_TRUE(VisitedIDs(reg).empty());
      continue;
    }
    ASSERT_OK(g) << g.error().Message();
    EXPECT_EQ((*g)->Stage(), c.stage);
    EXPECT_EQ((*g)->IsEnabled(), c.enabled);
  }
}

TEST(Register, Accessors) {
  Registry reg;
  Gate* g = reg.MustRegister("my.gate", Stage::kBeta, WithRegisterDescription("does things"),
                             WithRegisterReferenceURL("https://example.com/issues/1"),
                             WithRegisterFromVersion("v0.133"), WithRegisterToVersion("1.2.3-rc.1+build.5"));
  EXPECT_EQ(g->ID(), "my.gate");
  EXPECT_EQ(g->Description(), "does things");
  EXPECT_EQ(g->ReferenceURL(), "https://example.com/issues/1");
  EXPECT_EQ(g->Stage(), Stage::kBeta);
  EXPECT_EQ(g->FromVersion(), "v0.133.0");
  EXPECT_EQ(g->ToVersion(), "v1.2.3-rc.1+build.5");

  Gate* bare = reg.MustRegister("bare", Stage::kAlpha);
  EXPECT_EQ(bare->Description(), "");
  EXPECT_EQ(bare->ReferenceURL(), "");
  EXPECT_EQ(bare->FromVersion(), "");
  EXPECT_EQ(bare->ToVersion(), "");
}

TEST(Register, OptionErrors) {
  struct Case {
    std::string name;
    RegisterOption opt;
    std::string err;
  };
  const Case cases[] = {
      {"bad from-version", WithRegisterFromVersion("vbad"),
       "failed to apply option: WithRegisterFromVersion: invalid version \"vbad\": malformed version: \"vbad\""},
      {"bad to-version", WithRegisterToVersion("1.x"),
       "failed to apply option: WithRegisterToVersion: invalid version \"1.x\":  malformed version: \"1.x\""},
      {"bad reference URL", WithRegisterReferenceURL("://example.com"),
       "failed to apply option: WithRegisterReferenceURL: invalid reference URL \"://example.com\": missing protocol "
       "scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry reg;
    Result<Gate*> g = reg.Register("g", Stage::kAlpha, c.opt);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().Message(), c.err);
  }
}

TEST(Register, FailingOptionStopsRegistration) {
  Registry reg;
  int later = 0;
  RegisterOption count([&](Gate&) {
    ++later;
    return Error();
  });
  Result<Gate*> g = reg.Register("g", Stage::kAlpha, count, WithRegisterFromVersion("nope"), count);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(later, 1);  // the option after the failing one never ran
  EXPECT_TRUE(VisitedIDs(reg).empty());
  // Nothing was stored: the id is still free.
  EXPECT_OK(reg.Register("g", Stage::kAlpha));
}

TEST(Register, Duplicate) {
  Registry reg;
  Gate* first = reg.MustRegister("dup", Stage::kBeta, WithRegisterDescription("first"));
  ASSERT_FALSE(reg.Set("dup", false));
  Result<Gate*> again = reg.Register("dup", Stage::kStable, WithRegisterToVersion("v1.0.0"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "failed to register \"dup\": gate is already registered");
  EXPECT_TRUE(errors::Is(again.error(), ErrAlreadyRegistered()));
  EXPECT_FALSE(errors::Is(again.error(), NewError("gate is already registered")));
  EXPECT_EQ(first->Stage(), Stage::kBeta);
  EXPECT_FALSE(first->IsEnabled());
  EXPECT_EQ(first->Description(), "first");
  EXPECT_EQ(VisitedIDs(reg), std::vector<std::string>{"dup"});
}

TEST(RegisterDeathTest, MustRegisterStopsOnError) {
  Registry reg;
  EXPECT_DEATH(reg.MustRegister("bad id", Stage::kAlpha), "invalid ID \"bad id\": invalid character\\(s\\) in ID");
  reg.MustRegister("taken", Stage::kAlpha);
  EXPECT_DEATH(reg.MustRegister("taken", Stage::kAlpha), "failed to register \"taken\": gate is already registered");
}

class SetTest : public StageGatesTest {
 protected:
  void SetUp() override { RegisterStageGates("Beta", "v0.160.0", "v0.161.0"); }
};

TEST_F(SetTest, SwitchesAlphaAndBeta) {
  EXPECT_FALSE(reg_.Set("alpha", true));
  EXPECT_TRUE(alpha_->IsEnabled());
  EXPECT_FALSE(reg_.Set("alpha", false));
  EXPECT_FALSE(alpha_->IsEnabled());
  EXPECT_FALSE(reg_.Set("Beta", false));
  EXPECT_FALSE(beta_->IsEnabled());
  EXPECT_FALSE(reg_.Set("Beta", true));
  EXPECT_TRUE(beta_->IsEnabled());
}

TEST_F(SetTest, Errors) {
  struct Case {
    std::string id;
    bool enabled;
    std::string err;
  };
  const std::string valid = "valid gates: [Beta alpha deprecated stable]";
  const Case cases[] = {
      {"missing", true, "no such feature gate \"missing\". " + valid},
      {"ALPHA", true, "no such feature gate \"ALPHA\". " + valid},
      {"", false, "no such feature gate \"\". " + valid},
      {"stable", false, "feature gate \"stable\" is stable, can not be disabled"},
      {"deprecated", true, "feature gate \"deprecated\" is deprecated, can not be enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ::testing::internal::CaptureStdout();
    Error err = reg_.Set(c.id, c.enabled);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err.Message(), c.err);
  }
  EXPECT_FALSE(alpha_->IsEnabled());
  EXPECT_TRUE(stable_->IsEnabled());
  EXPECT_FALSE(deprecated_->IsEnabled());
}

TEST_F(SetTest, EmptyRegistryListsNoGates) {
  Registry empty;
  EXPECT_EQ(empty.Set("x", true).Message(), "no such feature gate \"x\". valid gates: []");
}

TEST_F(SetTest, NoticesForFixedGates) {
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(reg_.Set("stable", true));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Feature gate \"stable\" is stable and already enabled. It will be removed in version 0.160.0 and continued "
            "use of the gate after version 0.160.0 will result in an error.\n");
  EXPECT_TRUE(stable_->IsEnabled());

  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(reg_.Set("deprecated", false));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Feature gate \"deprecated\" is deprecated and already disabled. It will be removed in version 0.161.0 and "
            "continued use of the gate after version 0.161.0 will result in an error.\n");
  EXPECT_FALSE(deprecated_->IsEnabled());
}

TEST_F(SetTest, VisitAllInByteOrder) {
  EXPECT_THAT(VisitedIDs(reg_), ::testing::ElementsAre("Beta", "alpha", "deprecated", "stable"));
}

TEST_F(SetTest, VisitorMayCallBackIntoRegistry) {
  std::vector<std::string> seen;
  reg_.VisitAll([&](const Gate& g) {
    seen.push_back(g.ID());
    if (g.ID() == "alpha") {
      EXPECT_FALSE(reg_.Set("alpha", true));
      EXPECT_OK(reg_.Register("added.during.visit", Stage::kAlpha));
    }
  });
  // A gate registered during the visit is not visited.
  EXPECT_THAT(seen, ::testing::ElementsAre("Beta", "alpha", "deprecated", "stable"));
  EXPECT_TRUE(alpha_->IsEnabled());
  EXPECT_EQ(VisitedIDs(reg_).size(), 5u);
}

TEST(GlobalRegistry, IsOneInstance) { EXPECT_EQ(&GlobalRegistry(), &GlobalRegistry()); }

TEST(Registry, ConcurrentUse) {
  Registry reg;
  Gate* shared = reg.MustRegister("shared", Stage::kAlpha);
  constexpr int kThreads = 8;
  constexpr int kGatesPerThread = 50;
  std::atomic<int> duplicates{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kGatesPerThread; ++i) {
        // Every thread tries the same ids; exactly one registration of each wins.
        Result<Gate*> g = reg.Register("g" + std::to_string(i), Stage::kBeta);
        if (!g.ok()) {
          EXPECT_TRUE(errors::Is(g.error(), ErrAlreadyRegistered()));
          duplicates++;
        }
        EXPECT_FALSE(reg.Set("shared", (i + t) % 2 == 0));
        (void)shared->IsEnabled();
        size_t n = 0;
        reg.VisitAll([&](const Gate&) { ++n; });
        EXPECT_GE(n, 1u);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(duplicates.load(), (kThreads - 1) * kGatesPerThread);
  EXPECT_EQ(VisitedIDs(reg).size(), static_cast<size_t>(kGatesPerThread + 1));
}

}  // namespace
}  // namespace kes::featuregate
