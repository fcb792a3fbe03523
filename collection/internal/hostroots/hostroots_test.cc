/*
 * Tests the remembered root path, the derived variable map and the lookup order. They change
 * process-wide state, namely the environment and the remembered path, so the fixture clears both
 * before each test. Root paths that must exist are real directories under a scratch directory.
 */
#include "collection/internal/hostroots/hostroots.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tools/testmain/status_matchers.h"

namespace kes::hostroots {
namespace {

class HostRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRootPathForTesting();
    for (const char* v : {"HOST_PROC", "HOST_SYS", "HOST_ETC", "HOST_VAR", "HOST_RUN", "HOST_DEV"}) unsetenv(v);
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() / ("hostroots_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "a");
    std::filesystem::create_directories(dir_ / "b");
  }
  void TearDown() override {
    ResetRootPathForTesting();
    // HOST_PROC is the one variable these tests set.
    unsetenv("HOST_PROC");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(HostRootsTest, ValidateRootPath) {
  const std::string a = (dir_ / "a").string();
  const std::string b = (dir_ / "b").string();
  EXPECT_OK(ValidateRootPath(""));
  EXPECT_OK(ValidateRootPath("/"));
  EXPECT_OK(ValidateRootPath(a));
  // Repeating the remembered path is no conflict.
  EXPECT_OK(ValidateRootPath(a));
  EXPECT_OK(ValidateRootPath("/"));  // never conflicts
  Error err = ValidateRootPath(b);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "inconsistent root_path configuration detected among components: `" + a + "` != `" + b + "`");
  // Without this reset, a would still be remembered and the missing path would fail as
  // inconsistent before it was inspected.
  ResetRootPathForTesting();
  err = ValidateRootPath((dir_ / "missing").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("invalid root_path: ", 0), 0u) << err.Message();
  // The path that failed is not remembered: a corrected one is accepted.
  EXPECT_OK(ValidateRootPath(b));
  // Now b is the remembered path, so the roles in the message are swapped.
  err = ValidateRootPath(a);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "inconsistent root_path configuration detected among components: `" + b + "` != `" + a + "`");
}

TEST_F(HostRootsTest, SetHostRootEnvVars) {
  EXPECT_TRUE(SetHostRootEnvVars("/").empty());
  EXPECT_TRUE(SetHostRootEnvVars("").empty());
  EnvMap env = SetHostRootEnvVars("/hostfs");
  EXPECT_EQ(env, (EnvMap{{"HOST_DEV", "/hostfs/dev"},
                         {"HOST_ETC", "/hostfs/etc"},
                         {"HOST_PROC", "/hostfs/proc"},
                         {"HOST_RUN", "/hostfs/run"},
                         {"HOST_SYS", "/hostfs/sys"},
                         {"HOST_VAR", "/hostfs/var"}}));
  setenv("HOST_PROC", "/custom/proc", 1);
  // The variable set above drops out, leaving five of six. The trailing slash gives
  // "/hostfs///sys" when joined, which is cleaned to "/hostfs/sys".
  env = SetHostRootEnvVars("/hostfs/");
  EXPECT_EQ(env.size(), 5u);
  EXPECT_FALSE(env.contains("HOST_PROC"));
  EXPECT_EQ(env.at("HOST_SYS"), "/hostfs/sys");
}

TEST_F(HostRootsTest, GetEnvWithContext) {
  const Context bg;
  EXPECT_EQ(GetEnvWithContext(bg, "HOST_PROC", "/proc", {"1", "status"}), "/proc/1/status");
  EXPECT_EQ(GetEnvWithContext(bg, "HOST_PROC", "/proc"), "/proc");
  setenv("HOST_PROC", "/env/proc", 1);
  EXPECT_EQ(GetEnvWithContext(bg, "HOST_PROC", "/proc", {"stat"}), "/env/proc/stat");
  const Context ctx = WithEnvMap(bg, EnvMap{{"HOST_PROC", "/hostfs/proc"}, {"HOST_SYS", ""}});
  // HOST_PROC is still "/env/proc" in the environment; the context's entry wins.
  EXPECT_EQ(GetEnvWithContext(ctx, "HOST_PROC", "/proc", {"stat"}), "/hostfs/proc/stat");
  // An empty entry falls back to the environment, then the default.
  EXPECT_EQ(GetEnvWithContext(ctx, "HOST_SYS", "/sys", {"block"}), "/sys/block");
}

}  // namespace
}  // namespace kes::hostroots
