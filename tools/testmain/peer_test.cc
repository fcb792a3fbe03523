#include "tools/testmain/peer.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace kes::testing {
namespace {

// Sets an environment variable for one scope, restoring the old value (or its absence) after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PeerTest, InCIReadsTheCIVariable) {
  struct Case {
    std::optional<std::string> ci;
    bool want;
  } cases[] = {{std::nullopt, false}, {"true", true}, {"TRUE", true}, {"1", true},
               {"false", false},      {"", false},    {"yes", false}};
  for (const auto& c : cases) {
    ScopedEnv env("CI", c.ci);
    EXPECT_EQ(InCI(), c.want) << (c.ci ? *c.ci : "(unset)");
  }
}

TEST(PeerTest, FindProgramSearchesPath) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kes-peer-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "kes-tool") << "#!/bin/sh\n";
  ::chmod((dir / "kes-tool").c_str(), 0755);
  std::ofstream(dir / "kes-plain") << "not executable\n";
  {
    ScopedEnv path("PATH", "/nonexistent:" + dir.string());
    EXPECT_EQ(FindProgram("kes-tool"), (dir / "kes-tool").string());
    EXPECT_EQ(FindProgram("kes-plain"), "");
    EXPECT_EQ(FindProgram("kes-no-such-tool"), "");
    EXPECT_EQ(FindProgram(""), "");
    // A path is taken as it is, not searched.
    EXPECT_EQ(FindProgram((dir / "kes-tool").string()), (dir / "kes-tool").string());
    EXPECT_EQ(FindProgram("/nonexistent/kes-tool"), "");
    EXPECT_TRUE(CheckProgram("kes-tool").available);
    PeerCheck missing = CheckProgram("kes-no-such-tool");
    EXPECT_FALSE(missing.available);
    EXPECT_EQ(missing.missing, "kes-no-such-tool is not installed");
  }
  std::filesystem::remove_all(dir);
}

void RequireMissingProgram() { KES_REQUIRE_PEER("kes-no-such-tool"); }
void RequireMissingModule() { KES_REQUIRE_PEER_IF(false, "python3-grpcio is not installed"); }

TEST(PeerTest, AMissingPeerFailsUnderCI) {
  ScopedEnv ci("CI", "true");
  EXPECT_FATAL_FAILURE(RequireMissingProgram(),
                       "missing peer (a failure under CI=true): kes-no-such-tool is not installed");
  EXPECT_FATAL_FAILURE(RequireMissingModule(), "missing peer (a failure under CI=true): python3-grpcio is not installed");
  EXPECT_NO_FATAL_FAILURE(KES_REQUIRE_PEER("sh"));
  EXPECT_NO_FATAL_FAILURE(KES_REQUIRE_PEER_IF(true, "never shown"));
}

// Run by the next test in a child process: a skip outside CI.
TEST(PeerTest, DISABLED_MissingPeerOutsideCI) { KES_REQUIRE_PEER("kes-no-such-tool"); }
TEST(PeerTest, DISABLED_StalledMachine) { KES_SKIP_ON_TIMING("the two readings were a second apart"); }

TEST(PeerTest, OutsideCIAMissingPeerSkipsAndEverySkipIsListed) {
  const std::string log = std::filesystem::temp_directory_path() / ("kes-skips-" + std::to_string(getpid()));
  std::filesystem::remove(log);
  const std::string cmd = "env -u CI KES_TEST_SKIP_LOG=" + log +
                          " /proc/" + std::to_string(getpid()) +
                          "/exe --gtest_also_run_disabled_tests --gtest_filter='PeerTest.DISABLED_*' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("[  SKIPPED ] 2 tests"), std::string::npos) << out;
  std::stringstream listed;
  listed << std::ifstream(log).rdbuf();
  EXPECT_EQ(listed.str(),
            "PeerTest.DISABLED_MissingPeerOutsideCI: missing peer: kes-no-such-tool is not installed\n"
            "PeerTest.DISABLED_StalledMachine: timing: the two readings were a second apart\n");
  std::filesystem::remove(log);
}

}  // namespace
}  // namespace kes::testing
