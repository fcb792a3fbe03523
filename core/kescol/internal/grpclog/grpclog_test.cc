/*
 * Checks which gRPC lines reach the collector's logger at different base levels. Each case
 * installs a logger over an observer core, writes through gpr_log and compares the recorded
 * messages.
 */
#include "core/kescol/internal/grpclog/grpclog.h"

#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "core/log/observer.h"

namespace kes::kescol::grpclog {
namespace {

TEST(SetLoggerTest, LevelsVerbosityAndField) {
  struct Case {
    log::Level base;
    bool info_passes;
    bool error_passes;
  };
  // An info base drops the info line just as a warn base does, because info is raised to warn;
  // only the debug base lets it through.
  for (const auto& c : {Case{log::Level::kInfo, false, true}, Case{log::Level::kDebug, true, true},
                        Case{log::Level::kWarn, false, true}}) {
    SCOPED_TRACE(log::LevelString(c.base));
    auto [core, logs] = log::NewObserver(c.base);
    SetLogger(log::Logger(core));
    auto installed = InstalledLogger();
    ASSERT_TRUE(installed);
    EXPECT_TRUE(installed->V(0));
    EXPECT_FALSE(installed->V(1));
    gpr_log(GPR_INFO, "info line");
    gpr_log(GPR_ERROR, "error line");
    gpr_log(GPR_DEBUG, "debug line");
    // gpr_log has no warning severity, so this line is written to the installed logger directly.
    installed->Warning("warning line");
    auto all = logs->All();
    std::vector<std::string> msgs;
    for (const auto& e : all) {
      msgs.push_back(e.entry.message);
      auto m = e.ContextMap();
      ASSERT_FALSE(m.empty());
      EXPECT_EQ(m[0].first, "grpc_log");
    }
    std::vector<std::string> want;
    if (c.info_passes) want.push_back("info line");
    want.push_back("error line");
    want.push_back("warning line");
    EXPECT_EQ(msgs, want);
  }
}

}  // namespace
}  // namespace kes::kescol::grpclog
