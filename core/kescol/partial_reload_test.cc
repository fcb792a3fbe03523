/*
 * Tests the hashes against a separate computation and the reload rule against edited copies of one
 * base configuration. Parse and Fingerprint take YAML text through decoding to a
 * ConfigFingerprint, and Replace makes the one edit a case is about. Each case then compares the
 * fingerprint of its edited text with that of the base.
 */
#include "core/kescol/partial_reload.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/confmap/yaml.h"
#include "tools/testmain/status_matchers.h"

namespace kes::kescol {
namespace {

confmap::Conf Parse(std::string_view yaml) {
  auto v = confmap::ParseYAML(yaml);
  EXPECT_OK(v) << v.error().Message();
  return confmap::Conf::NewFromStringMap(*v);
}

ConfigFingerprint Fingerprint(std::string_view yaml) {
  confmap::Conf conf = Parse(yaml);
  service::pipelines::Config pipes;
  // When the section cannot be fetched, pipes stays empty and the fingerprint has no pipelines.
  if (auto sub = conf.Sub("service::pipelines"); sub.ok()) {
    EXPECT_OK(sub->Unmarshal(pipes));
  }
  std::vector<component::ID> exts;
  if (auto sub = conf.Sub("service"); sub.ok()) {
    // A value that is not a list counts as no extensions. Since the second branch is a temporary,
    // the conditional yields a list of its own, which the loop keeps alive while it runs.
    for (const auto& v : conf.Get("service::extensions").IsList() ? conf.Get("service::extensions").AsList()
                                                                    : confmap::List{}) {
      component::ID id;
      EXPECT_OK(id.UnmarshalText(v.AsString()));
      exts.push_back(id);
    }
  }
  auto fp = FingerprintForPartialReload(conf, pipes, exts);
  EXPECT_TRUE(fp.ok()) << fp.error().Message();
  return *fp;
}

TEST(HashValueTest, FNV1aOfSortedJSON) {
  // FNV-1a worked out by hand: start from the 64-bit offset basis, then for each byte xor first
  // and multiply by the prime afterwards. Swapping the two steps would give FNV-1, a different
  // hash.
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : std::string(R"({"a":1,"b":["x",true,null,1.5]})")) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // The map is built with b before a, yet the expected text has a first, so the match also proves
  // that key order in the source does not matter.
  confmap::Value v(confmap::Map{{"b", confmap::List{"x", true, nullptr, 1.5}}, {"a", int64_t{1}}});
  EXPECT_EQ(*HashValue(v), h);
  auto bad = HashValue(confmap::Value(std::numeric_limits<double>::quiet_NaN()));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("could not encode value for fingerprint: "));
}

TEST(HashEntriesByIDTest, Errors) {
  EXPECT_TRUE(HashEntriesByID(Parse("other: 1"), "receivers")->empty());
  EXPECT_EQ(HashEntriesByID(Parse("receivers: [a]"), "receivers").error().Message(),
            "expected a map under \"receivers\", got []any");
  // The ID /x has nothing before its slash, so it cannot name a component type.
  auto bad = HashEntriesByID(Parse("receivers: {'/x': {}}"), "receivers");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("invalid component id \"/x\" under \"receivers\": ")) << bad.error().Message();
  // receivers is no part of the first hash, so that step succeeds and the failure comes from the
  // receiver step, as the prefix shows. The NaN under processors below already fails in the first
  // step.
  auto fp = FingerprintForPartialReload(Parse("receivers: 3"), {}, {});
  EXPECT_TRUE(fp.error().Message().starts_with("could not fingerprint receiver configuration: "));
  fp = FingerprintForPartialReload(Parse("processors: {a: .nan}"), {}, {});
  EXPECT_TRUE(fp.error().Message().starts_with("could not fingerprint configuration: "));
}

// forward is used as an exporter in traces/2 and as a receiver in traces, which makes it a
// connector. Most kinds have two instances so that cases can reorder them.
constexpr std::string_view kBase = R"(
receivers:
  otlp: {endpoint: a}
  otlp/2: {endpoint: b}
processors:
  batch: {}
  batch/2: {}
exporters:
  debug: {}
connectors:
  forward: {}
  forward/2: {}
extensions:
  zpages: {}
  pprof: {}
service:
  extensions: [zpages, pprof]
  telemetry: {logs: {level: info}}
  pipelines:
    traces:
      receivers: [otlp, otlp/2, forward, forward/2]
      processors: [batch, batch/2]
      exporters: [debug]
    traces/2:
      receivers: [otlp]
      exporters: [forward, forward/2]
)";

// Changes the first match only, so the search text must single out its place. "receivers: [otlp]"
// finds traces/2, because in traces a comma follows otlp. Text that is not found fails the test.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  const size_t pos = s.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  s.replace(pos, from.size(), to);
  return s;
}

TEST(ReceiversOnlyChangedTest, Decisions) {
  // Decides by type alone, so both forward and forward/2 count as connectors.
  const auto is_connector = [](const component::ID& id) { return id.Type().String() == "forward"; };
  const ConfigFingerprint base = Fingerprint(kBase);
  struct Case {
    std::string name;
    std::string yaml;
    bool want;
  };
  const std::string b(kBase);
  // Each false case trips one particular check. The renamed pipeline, for instance, keeps the
  // count at two and is caught only when traces/2 is looked up in the new map; the swapped
  // connectors are caught by the filtered receiver lists.
  const std::vector<Case> cases = {
      {"unchanged", b, true},
      {"receiver setting", Replace(b, "endpoint: a", "endpoint: c"), true},
      {"receiver added to a pipeline", Replace(Replace(b, "otlp/2: {endpoint: b}", "otlp/2: {endpoint: b}\n  otlp/3: {}"),
                                               "receivers: [otlp]", "receivers: [otlp, otlp/3]"),
       true},
      {"receivers swapped", Replace(b, "[otlp, otlp/2, forward", "[otlp/2, otlp, forward"), true},
      {"connectors as receivers swapped", Replace(b, "forward, forward/2]\n      processors", "forward/2, forward]\n      processors"), false},
      {"processor setting", Replace(b, "batch: {}", "batch: {timeout: 1s}"), false},
      {"processors reordered", Replace(b, "[batch, batch/2]", "[batch/2, batch]"), false},
      {"connector setting", Replace(b, "forward: {}", "forward: {x: 1}"), false},
      {"pipeline renamed", Replace(b, "traces/2:", "traces/3:"), false},
      {"telemetry", Replace(b, "level: info", "level: debug"), false},
      {"extensions reordered", Replace(b, "[zpages, pprof]", "[pprof, zpages]"), false},
      {"exporters of a pipeline", Replace(b, "exporters: [forward, forward/2]", "exporters: [forward]"), false},
      {"keys in another order", Replace(b, "  otlp: {endpoint: a}\n  otlp/2: {endpoint: b}", "  otlp/2: {endpoint: b}\n  otlp: {endpoint: a}"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReceiversOnlyChanged(base, Fingerprint(c.yaml), is_connector), c.want);
  }
  // A changed receiver has another hash; an unchanged one the same.
  auto changed = Fingerprint(Replace(b, "endpoint: a", "endpoint: c"));
  EXPECT_NE(changed.receiver_hashes.at(component::MustNewID("otlp")), base.receiver_hashes.at(component::MustNewID("otlp")));
  EXPECT_EQ(changed.receiver_hashes.at(component::MustNewIDWithName("otlp", "2")),
            base.receiver_hashes.at(component::MustNewIDWithName("otlp", "2")));
  // A pipeline added.
  auto added = Fingerprint(Replace(b, "    traces/2:", "    logs:\n      receivers: [otlp]\n      exporters: [debug]\n    traces/2:"));
  // All old pipelines are still there unchanged, so only the comparison of sizes, 2 against 3, can
  // reject this.
  EXPECT_FALSE(ReceiversOnlyChanged(base, added, is_connector));
}

}  // namespace
}  // namespace kes::kescol
