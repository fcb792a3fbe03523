/*
 * Checks span skip expressions from configuration text to verdict, for the legacy matchers and for
 * the bridge. Build decodes YAML and passes the whole configuration to NewSkipExpr; the expression
 * is then run over the shared spans or over one SpanItem. True means skip, so a span matching an
 * include section gives false. The gate is read while building, so it must be switched before
 * Build is called, and an expression built earlier keeps its behaviour.
 */
#include "collection/internal/filter/filterspan/filterspan.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "collection/internal/filter/filtertest/filtertest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::filter::filterspan {
namespace {

using filtertest::DecodeYAML;
using filtertest::SpanItem;
using pcommon::RawMap;

// FeatureGateTest compares this text with the registered ID, so the two must stay identical.
constexpr const char* kGate = "filter.filterspan.useKTLBridge";

// A decoding failure is returned just like a build failure, so tests compare messages when the
// cause matters.
Result<expr::BoolExprPtr<ktlspan::TransformContext>> Build(const std::string& yaml) {
  auto mc = DecodeYAML<filterconfig::MatchConfig>(yaml);
  if (!mc.ok()) return mc.error();
  return NewSkipExpr(*mc);
}

// The shared table, with the legacy matchers and with the bridge: the same spans are skipped.
TEST(NewSkipExprTest, SharedFixturesWithGateOffAndOn) {
  for (bool gate : {false, true}) {
    // Set before the inner loop, because each Build in it reads the gate to choose between the
    // legacy matchers and the bridge.
    filtertest::ScopedGate scoped(kGate, gate);
    for (const filtertest::SkipCase& c : filtertest::SpanSkipCases()) {
      auto e = Build(c.yaml);
      ASSERT_OK(e) << c.name << " gate=" << gate;
      auto skipped = filtertest::SkippedSpans(*e);
      ASSERT_OK(skipped) << c.name << " gate=" << gate;
      // The bridge is allowed a different answer only where the case lists one, and the failure
      // output then includes the stated difference. In all other cases both ways must skip the
      // same spans.
      if (gate && c.bridge_skipped) {
        EXPECT_EQ(*skipped, *c.bridge_skipped) << c.name << ": " << c.bridge_difference;
      } else {
        EXPECT_EQ(*skipped, c.skipped) << c.name << " gate=" << gate;
      }
    }
  }
}

TEST(NewSkipExprTest, NeitherSectionGivesNoExpression) {
  auto e = Build("{}");
  ASSERT_OK(e);
  EXPECT_EQ(*e, nullptr);
}

// Cases of the legacy matchers alone: whether a span of the section matches (skip = !match for an
// include section).
struct SpanCase {
  // Used only in failure messages; the span's own name is set inside the SpanItem.
  std::string name;
  // The YAML of the section alone; the test puts "include: " in front of it.
  std::string include;
  SpanItem span;
  bool matches;
};

TEST(NewSkipExprTest, LegacySpanMatching) {
  // A missing service name is matched as the text <nil-service-name>, which is why the first row
  // matches and the second does not. Conditions of different fields are joined by "and": name a
  // passes in the row with a server span, but the kind filter wants a client, so the section does
  // not match. Kind 9 has no name in the table and is compared as an empty text, which ^$ accepts.
  const std::vector<SpanCase> cases = {
      {"no service name matches its placeholder", "{match_type: regexp, services: ['^<nil-service-name>$']}",
       {.label = "s"}, true},
      {"no service name is not the empty name", "{match_type: strict, services: ['']}", {.label = "s"}, false},
      {"service name in its text form", "{match_type: strict, services: ['42']}",
       {.label = "s", .resource = RawMap{{"service.name", int64_t{42}}}}, true},
      {"server kind", "{match_type: strict, span_kinds: [SPAN_KIND_SERVER]}",
       {.label = "s", .kind = ptrace::SpanKindServer}, true},
      {"consumer kind", "{match_type: strict, span_kinds: [SPAN_KIND_CONSUMER]}",
       {.label = "s", .kind = ptrace::SpanKindConsumer}, true},
      {"unspecified kind by pattern", "{match_type: regexp, span_kinds: [UNSPECIFIED]}", {.label = "s"}, true},
      {"kind outside the enumeration has the empty name", "{match_type: regexp, span_kinds: ['^$']}",
       {.label = "s", .kind = static_cast<ptrace::SpanKind>(9)}, true},
      {"name and kind must both match", "{match_type: strict, span_names: [a], span_kinds: [SPAN_KIND_CLIENT]}",
       {.label = "s", .name = "a", .kind = ptrace::SpanKindServer}, false},
      {"libraries: every entry must match", "{match_type: strict, libraries: [{name: a}, {name: b}]}",
       {.label = "s", .scope_name = "a"}, false},
      {"attribute presence", "{match_type: strict, attributes: [{key: k}]}",
       {.label = "s", .attributes = RawMap{{"k", RawMap{}}}}, true},
  };
  for (const SpanCase& c : cases) {
    auto e = Build("include: " + c.include);
    ASSERT_OK(e) << c.name;
    auto skip = filtertest::EvalSpan(*e, c.span);
    ASSERT_OK(skip) << c.name;
    // The section is an include, so the verdict is the opposite of the match.
    EXPECT_EQ(*skip, !c.matches) << c.name;
  }
}

TEST(NewSkipExprTest, BuildErrors) {
  // Messages from validation stand alone, while those from compiling a list carry a prefix naming
  // it. The type 'Strict' passes validation and is refused only when the span name filters are
  // created, hence its prefix. The row with a valid include and a wrong exclude shows that both
  // sections are checked.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"include: {match_type: strict, log_bodies: [a]}", "log_bodies should not be specified for trace spans"},
      {"include: {match_type: strict}",
       "at least one of \"services\", \"span_names\", \"attributes\", \"libraries\", \"resources\" or \"span_kinds\" "
       "field must be specified"},
      {"include: {match_type: strict, services: [a]}\nexclude: {match_type: strict, metric_names: [m]}",
       "metric_names should not be specified for trace spans"},
      {"exclude: {match_type: strict, span_kinds: [SPAN_KIND_UNSPECIFIED]}",
       "span_kinds string must match one of the standard span kinds when match_type=strict: [SPAN_KIND_CLIENT "
       "SPAN_KIND_CONSUMER SPAN_KIND_INTERNAL SPAN_KIND_PRODUCER SPAN_KIND_SERVER]"},
      {"include: {match_type: regexp, libraries: [{name: '('}]}",
       "error creating library name filters: error parsing regexp: missing ): ("},
      {"include: {match_type: regexp, services: ['(']}",
       "error creating service name filters: error parsing regexp: missing ): ("},
      {"include: {match_type: regexp, span_names: ['[']}",
       "error creating span name filters: error parsing regexp: missing ]: ["},
      {"include: {match_type: regexp, span_kinds: ['(']}",
       "error creating span kind filters: error parsing regexp: missing ): ("},
      {"include: {match_type: Strict, span_names: [a]}",
       "error creating span name filters: unrecognized match_type: 'Strict', valid types are: [regexp strict]"},
      {"include: {match_type: regexp, regexp: {cacheenabled: true, cachemaxnumentries: -1}, services: [a]}",
       "error creating service name filters: must provide a positive size"},
  };
  for (const auto& [yaml, want] : cases) {
    auto e = Build(yaml);
    ASSERT_FALSE(e.ok()) << yaml;
    EXPECT_EQ(e.error().Message(), want) << yaml;
  }
}

// With the gate on, the bridge builds the expression: a section the legacy validation refuses
// (a non-standard span kind under "strict") is translated instead.
TEST(NewSkipExprTest, GateSwitchesToTheBridge) {
  const std::string yaml = "exclude: {match_type: strict, span_kinds: [SPAN_KIND_UNSPECIFIED]}";
  // Built while the gate is still off, to show that the legacy path refuses this very text.
  EXPECT_FALSE(Build(yaml).ok());
  filtertest::ScopedGate scoped(kGate, true);
  EXPECT_TRUE(UseKTLBridgeFeatureGate().IsEnabled());
  auto e = Build(yaml);
  ASSERT_OK(e);
  // The item sets no kind, so it counts as unspecified; the exclude section matches it and the
  // span is skipped.
  auto skip = filtertest::EvalSpan(*e, SpanItem{.label = "s"});
  ASSERT_OK(skip);
  EXPECT_TRUE(*skip);
}

// One skip expression with regexp caches evaluated from 16 threads: every answer is the one a
// single thread gets.
TEST(NewSkipExprTest, SharedAcrossThreads) {
  // The caches have room for only two texts and one, so threads looking up different spans compete
  // for the same few entries.
  auto e = Build(
      "include: {match_type: regexp, regexp: {cacheenabled: true, cachemaxnumentries: 2}, span_names: ['^(GET|POST) '],"
      " attributes: [{key: region, value: '-'}]}\n"
      "exclude: {match_type: regexp, regexp: {cacheenabled: true, cachemaxnumentries: 1}, services: ['^cart$']}");
  ASSERT_OK(e);
  auto want = filtertest::SkippedSpans(*e);
  ASSERT_OK(want);
  // Pins the single-threaded answer to a known list before the threads start, so they are not
  // merely compared with each other.
  EXPECT_EQ(*want, (std::vector<std::string>{"cart-client", "batch-internal", "checkout-internal", "quoted"}));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // The threads share the expression, the wanted list and the counter by reference, which works
    // because they are joined before these go out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto got = filtertest::SkippedSpans(*e);
        // Failures are counted and checked once at the end; the status is tested first because a
        // failed result has no list to compare.
        if (!got.ok() || *got != *want) wrong.fetch_add(1);
      }
    });
  }
  // Joining first makes the count final before it is read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(FeatureGateTest, Registered) {
  const featuregate::Gate& g = UseKTLBridgeFeatureGate();
  EXPECT_EQ(g.ID(), kGate);
  EXPECT_EQ(g.Description(),
            "When enabled, filterspan will convert filterspan configuration to KTL and use filterktl evaluation");
  EXPECT_EQ(g.Stage(), featuregate::Stage::kAlpha);
  // Expects the default, so it relies on the other tests having put the gate back.
  EXPECT_FALSE(g.IsEnabled());
  EXPECT_EQ(g.FromVersion(), "");
  EXPECT_EQ(g.ToVersion(), "");
}

}  // namespace
}  // namespace kes::filter::filterspan
