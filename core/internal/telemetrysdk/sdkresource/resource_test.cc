/*
 * Checks how resources are built, merged and detected. The detection tests run against the real
 * process and system, so they compare with live values such as getpid or check only presence and
 * form. Merge cases run from a table, and the UUID test samples many ids because their content is
 * random.
 */
#include "core/internal/telemetrysdk/sdkresource/resource.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include "tools/testmain/status_matchers.h"

namespace kes::sdkresource {
namespace {

namespace attribute = telemetry::attribute;

TEST(ResourceTest, NewDeduplicatesWithTheLastEntryWinningAndSortsByKey) {
  // The repeated key "b" comes first and last, so one input shows both the sorting and which
  // duplicate survives.
  Resource r = New({attribute::String("b", "1"), attribute::String("a", "x"), attribute::String("b", "2")}, "s");
  ASSERT_EQ(r.Attributes().Len(), 2u);
  EXPECT_EQ(r.Attributes().ToSlice()[0].Key, "a");
  EXPECT_EQ(r.Attributes().Value("b")->AsString(), "2");
  EXPECT_EQ(r.SchemaURL(), "s");
}

TEST(ResourceTest, Merge) {
  struct Case {
    std::string name;
    std::string base_schema, over_schema;
    std::string want_schema;
    bool want_err;
  };
  // Columns: name, base schema, over schema, expected schema, whether Merge must fail.
  const Case cases[] = {
      {"no schemas", "", "", "", false},
      {"base schema kept", "a", "", "a", false},
      {"over schema taken", "", "b", "b", false},
      {"same schema", "a", "a", "a", false},
      {"conflict", "a", "b", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "k" is on both sides to show that over wins; the other two keys show that attributes found
    // on one side survive.
    Resource base = New({attribute::String("k", "base"), attribute::Int64("only_base", 1)}, c.base_schema);
    Resource over = New({attribute::String("k", "over"), attribute::Bool("only_over", true)}, c.over_schema);
    auto m = Merge(base, over);
    if (c.want_err) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().Message(), "conflicting Schema URL: a and b");
      // A failed merge has no value to inspect, so the checks below are skipped.
      continue;
    }
    ASSERT_OK(m);
    EXPECT_EQ(m->SchemaURL(), c.want_schema);
    EXPECT_EQ(m->Attributes().Value("k")->AsString(), "over");
    EXPECT_EQ(m->Attributes().Value("only_base")->AsInt64(), 1);
    EXPECT_TRUE(m->Attributes().Value("only_over")->AsBool());
  }
}

TEST(ResourceTest, UUIDsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = NewUUIDv4();
    ASSERT_OK(id);
    ASSERT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[8], '-');
    // Index 14 follows 8 digits, a dash, 4 digits and a dash: the high half of byte 6, the
    // version.
    EXPECT_EQ((*id)[14], '4');
    // Index 19 is the high half of byte 8; with its top bits fixed at 10 it can only be 8, 9, a or
    // b.
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
    for (char c : *id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
    seen.insert(*id);
  }
  // The set collapses duplicates, so a repeated id would make it smaller than 100.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ResourceTest, DetectorsContributeTheirAttributes) {
  // No container.id is asserted below, as the test may run outside a container.
  auto r = Detect(Context(), {"host", "process", "service", "container"});
  ASSERT_OK(r) << r.error().Message();
  const auto& a = r->Attributes();
  EXPECT_EQ(a.Value("process.pid")->AsInt64(), static_cast<int64_t>(::getpid()));
  EXPECT_EQ(a.Value("os.type")->AsString(), "linux");
  EXPECT_TRUE(a.HasValue("host.name"));
  EXPECT_TRUE(a.HasValue("process.executable.path"));
  EXPECT_FALSE(a.Value("process.command_args")->AsStringSlice().empty());
  // Only the prefix is compared, because the rest is the name of the test binary.
  EXPECT_EQ(a.Value("service.name")->AsString().rfind("unknown_service:", 0), 0u);
  EXPECT_EQ(a.Value("service.instance.id")->AsString().size(), 36u);
  EXPECT_EQ(r->SchemaURL(), "");
}

TEST(ResourceTest, UnknownDetectorFails) {
  // "host" is valid and runs first, so this also shows that one unknown name fails the whole call.
  auto r = Detect(Context(), {"host", "gpu"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "unknown resource detector: gpu");
}

}  // namespace
}  // namespace kes::sdkresource
