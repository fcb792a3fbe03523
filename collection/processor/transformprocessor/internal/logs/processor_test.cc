// The log processor with flatten_data: per-record resource edits, regrouping on every way out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collection/pkg/ktl/ktlfuncs/registry.h"
#include "collection/processor/transformprocessor/internal/logs/processor.h"
#include "core/log/logger.h"
#include "tools/testmain/status_matchers.h"

namespace kes::transformprocessor::logs {
namespace {

// Leaves the other fields of the group at their defaults, so the groups in these tests differ only
// in their statements.
common::ContextStatements Group(std::vector<std::string> statements) {
  common::ContextStatements g;
  g.Statements = std::move(statements);
  return g;
}

// One resource (attribute host=h) with one scope holding records with the given bodies.
plog::Logs ThreeRecords() {
  plog::Logs ld = plog::NewLogs();
  auto rl = ld.ResourceLogs().AppendEmpty();
  rl.Resource().Attributes().PutStr("host", "h");
  auto sl = rl.ScopeLogs().AppendEmpty();
  sl.Scope().SetName("scope");
  // Distinct bodies let a where clause pick one record and let the output show where each record
  // ended up.
  for (const char* body : {"one", "two", "three"}) sl.LogRecords().AppendEmpty().Body().SetStr(body);
  return ld;
}

// "resource attributes: bodies | ..." per resource entry (one scope each here).
std::string Show(const plog::Logs& ld) {
  std::string out;
  for (int64_t i = 0; i < ld.ResourceLogs().Len(); ++i) {
    auto rl = ld.ResourceLogs().At(i);
    // Attributes are shown by number: host alone gives 1, host with one added attribute gives 2.
    out += (i ? " / " : "") + std::to_string(rl.Resource().Attributes().Len()) + " attrs:";
    for (int64_t s = 0; s < rl.ScopeLogs().Len(); ++s) {
      auto records = rl.ScopeLogs().At(s).LogRecords();
      for (int64_t r = 0; r < records.Len(); ++r) out += " " + std::string(records.At(r).Body().Str());
    }
  }
  return out;
}

// With flattening, the edit for "two" reaches only that record's own resource copy, so regrouping
// gives two resources, with "one" and "three" together again. Without it the three records share
// one resource and the edit shows on all of them. In the failing case "two" is not valid JSON, so
// no attribute is set, the three copies stay equal and they merge back into one.
TEST(LogsProcessorTest, FlattenData) {
  component::TelemetrySettings settings;
  settings.Logger = log::NewNop();
  struct Case {
    std::string name;
    bool flatten;
    ktl::ErrorMode mode;
    std::vector<std::string> statements;
    std::string want;
    bool fails;
  } cases[] = {
      {"regrouped unchanged", true, ktl::ErrorMode::Propagate(), {"set(log.attributes[\"x\"], 1)"},
       "1 attrs: one two three", false},
      {"one record's resource", true, ktl::ErrorMode::Propagate(),
       {"set(resource.attributes[\"second\"], true) where log.body == \"two\""}, "1 attrs: one three / 2 attrs: two",
       false},
      {"without flattening every record shares the resource", false, ktl::ErrorMode::Propagate(),
       {"set(resource.attributes[\"second\"], true) where log.body == \"two\""}, "2 attrs: one two three", false},
      {"a failing group still regroups", true, ktl::ErrorMode::Propagate(),
       {"set(resource.attributes[\"n\"], ParseJSON(log.body)) where log.body == \"two\""}, "1 attrs: one two three", true},
  };
  for (const auto& c : cases) {
    auto p = NewProcessor({Group(c.statements)}, c.mode, c.flatten, ktl::ktlfuncs::StandardFuncs<ktllog::TransformContext>(),
                          settings);
    ASSERT_OK(p);
    plog::Logs ld = ThreeRecords();
    auto r = p->ProcessLogs(Context(), ld);
    EXPECT_EQ(!r.ok(), c.fails) << c.name;
    // Compares the input batch, not the returned one: it is changed in place, and a failed call
    // has no batch to return.
    EXPECT_EQ(Show(ld), c.want) << c.name;
  }
}

TEST(LogsProcessorTest, BadGroupsAreJoined) {
  component::TelemetrySettings settings;
  settings.Logger = log::NewNop();
  // The valid group in the middle must not hide the errors around it, and the messages are
  // expected in group order. Ignore mode does not suppress parse errors, so building still fails.
  auto p = NewProcessor({Group({"set(log.nope, 1)"}), Group({"set(log.attributes[\"a\"], 1)"}),
                         Group({"set(resource.nope, 1)"})},
                        ktl::ErrorMode::Ignore(), false, ktl::ktlfuncs::StandardFuncs<ktllog::TransformContext>(),
                        settings);
  ASSERT_FALSE(p.ok());
  const std::string msg = p.error().Message();
  EXPECT_NE(msg.find("log.nope"), std::string::npos) << msg;
  EXPECT_NE(msg.find("; "), std::string::npos) << msg;
  EXPECT_LT(msg.find("log.nope"), msg.find("resource.nope")) << msg;
}

}  // namespace
}  // namespace kes::transformprocessor::logs
