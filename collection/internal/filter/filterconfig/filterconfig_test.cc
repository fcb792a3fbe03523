/*
 * Covers the match configuration from YAML text to validated values. Sections are decoded through
 * the same helper, which parses the text and unmarshals it into the wanted type. The decoding
 * tests look at single fields, defaults and the key paths named in errors. The validation table
 * then runs each decoded section through the checks of all three signals, and the remaining tests
 * follow a section through its conversion to metric match properties.
 */
#include "collection/internal/filter/filterconfig/filterconfig.h"

#include <gtest/gtest.h>

#include "core/confmap/confmap.h"
#include "core/confmap/yaml.h"
#include "tools/testmain/status_matchers.h"

namespace kes::filter::filterconfig {
namespace {

// Parse errors and unmarshal errors come back through the same Result, so a caller sees only the
// message. The target starts default-constructed, which is why keys missing from the text show up
// as the members' defaults.
template <class T>
Result<T> Decode(const std::string& yaml) {
  T out;
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  confmap::Conf conf = confmap::Conf::NewFromStringMap(*v);
  if (Error err = conf.Unmarshal(out)) return err;
  return out;
}

// Fills each key of the include section with a value that differs from its default, so a key that
// the Visit method failed to bind would show as a failed expectation.
TEST(DecodeTest, MatchConfigWithEveryKey) {
  auto cfg = Decode<MatchConfig>(R"(
include:
  match_type: regexp
  regexp:
    cacheenabled: true
    cachemaxnumentries: 5
  services: [svc-a, svc-b]
  span_names: [span]
  log_bodies: [body]
  log_severity_texts: [INFO]
  log_severity_number: {min: 9, match_undefined: true}
  metric_names: [m]
  attributes:
    - {key: present}
    - {key: text, value: v}
    - {key: number, value: 200}
    - {key: ratio, value: 0.5}
    - {key: flag, value: true}
    - {key: list, value: [1, a]}
    - {key: map, value: {k: v}}
  resources: [{key: host, value: h1}]
  libraries: [{name: lib}, {name: lib2, version: "1.0"}]
  span_kinds: [SPAN_KIND_SERVER]
exclude:
  match_type: strict
  services: [x]
)");
  ASSERT_OK(cfg);
  ASSERT_TRUE(cfg->Include.has_value());
  ASSERT_TRUE(cfg->Exclude.has_value());
  const MatchProperties& in = *cfg->Include;
  EXPECT_EQ(in.Config.MatchType, "regexp");
  ASSERT_TRUE(in.Config.RegexpConfig.has_value());
  EXPECT_TRUE(in.Config.RegexpConfig->CacheEnabled);
  EXPECT_EQ(in.Config.RegexpConfig->CacheMaxNumEntries, 5);
  EXPECT_EQ(in.Services, (std::vector<std::string>{"svc-a", "svc-b"}));
  EXPECT_EQ(in.SpanNames, (std::vector<std::string>{"span"}));
  EXPECT_EQ(in.LogBodies, (std::vector<std::string>{"body"}));
  EXPECT_EQ(in.LogSeverityTexts, (std::vector<std::string>{"INFO"}));
  ASSERT_TRUE(in.LogSeverityNumber.has_value());
  EXPECT_EQ(in.LogSeverityNumber->Min, 9);
  EXPECT_TRUE(in.LogSeverityNumber->MatchUndefined);
  EXPECT_EQ(in.MetricNames, (std::vector<std::string>{"m"}));
  ASSERT_EQ(in.Attributes.size(), 7u);
  EXPECT_EQ(in.Attributes[0].Key, "present");
  // An attribute written without a value decodes to null, the form that asks only for the presence
  // of the key.
  EXPECT_TRUE(in.Attributes[0].Value.IsNull());
  EXPECT_EQ(in.Attributes[1].Value, confmap::Value("v"));
  // The values keep their YAML types: 200 is compared as an integer, 0.5 as a floating-point
  // number and true as a boolean, not as text.
  EXPECT_EQ(in.Attributes[2].Value, confmap::Value(200));
  EXPECT_EQ(in.Attributes[3].Value, confmap::Value(0.5));
  EXPECT_EQ(in.Attributes[4].Value, confmap::Value(true));
  EXPECT_TRUE(in.Attributes[5].Value.IsList());
  EXPECT_TRUE(in.Attributes[6].Value.IsMap());
  ASSERT_EQ(in.Resources.size(), 1u);
  EXPECT_EQ(in.Resources[0].Key, "host");
  ASSERT_EQ(in.Libraries.size(), 2u);
  EXPECT_EQ(in.Libraries[0].Name, "lib");
  // A missing version must stay distinct from a given one, as an absent version matches any
  // version. The other library's "1.0" is quoted in the YAML so that it is read as text and not as
  // a number.
  EXPECT_FALSE(in.Libraries[0].Version.has_value());
  EXPECT_EQ(in.Libraries[1].Version, std::optional<std::string>("1.0"));
  EXPECT_EQ(in.SpanKinds, (std::vector<std::string>{"SPAN_KIND_SERVER"}));
  EXPECT_EQ(cfg->Exclude->Config.MatchType, "strict");
  // No regexp key at all leaves the optional empty; compare the next test, where an empty map is
  // given.
  EXPECT_FALSE(cfg->Exclude->Config.RegexpConfig.has_value());
}

// An empty regexp map is enough to make the optional present, with caching off and a maximum of 0
// entries.
TEST(DecodeTest, DefaultsWhenKeysAreMissing) {
  auto cfg = Decode<MatchConfig>("exclude: {match_type: regexp, regexp: {}}\n");
  ASSERT_OK(cfg);
  EXPECT_FALSE(cfg->Include.has_value());
  ASSERT_TRUE(cfg->Exclude->Config.RegexpConfig.has_value());
  EXPECT_FALSE(cfg->Exclude->Config.RegexpConfig->CacheEnabled);
  EXPECT_EQ(cfg->Exclude->Config.RegexpConfig->CacheMaxNumEntries, 0);
}

// Decoding does not judge which fields belong together: metric_names is kept beside expressions
// although the match type is "expr".
TEST(DecodeTest, MetricMatchProperties) {
  auto p = Decode<MetricMatchProperties>(R"(
match_type: expr
regexp: {cacheenabled: true}
metric_names: [a]
expressions: ['MetricName == "a"']
resource_attributes: [{key: k, value: v}]
)");
  ASSERT_OK(p);
  EXPECT_EQ(p->MatchType, "expr");
  EXPECT_TRUE(p->RegexpConfig->CacheEnabled);
  EXPECT_EQ(p->MetricNames, (std::vector<std::string>{"a"}));
  EXPECT_EQ(p->Expressions, (std::vector<std::string>{"MetricName == \"a\""}));
  ASSERT_EQ(p->ResourceAttributes.size(), 1u);
  EXPECT_EQ(p->ResourceAttributes[0].Value, confmap::Value("v"));
}

TEST(DecodeTest, Errors) {
  struct Case {
    std::string yaml;
    // A part of the expected message; empty means that the text must decode.
    std::string want;
  };
  // The expected parts carry the full path to the offending key, list index included, as in
  // 'include.attributes[0]'. Unknown keys are errors rather than being dropped, so a misspelling
  // such as "service" for "services" is noticed.
  const std::vector<Case> cases = {
      {"include: {match_type: strict, service: [a]}\n", "'include' has invalid keys: service"},
      {"include: {regexp: {cacheenabled: true, cachesize: 1}}\n", "'include.regexp' has invalid keys: cachesize"},
      {"include: {regexp: {cachemaxnumentries: many}}\n", "'include.regexp.cachemaxnumentries'"},
      {"include: {regexp: {cacheenabled: maybe}}\n", "'include.regexp.cacheenabled'"},
      {"include: {services: svc}\n", ""},  // a text splits into a list
      {"include: {attributes: [{key: a, val: 1}]}\n", "'include.attributes[0]' has invalid keys: val"},
      {"include: {libraries: [{name: n, version: [1]}]}\n", "'include.libraries[0].version'"},
      {"include: {log_severity_number: {min: high}}\n", "'include.log_severity_number.min'"},
      {"include: {log_severity_number: {min: 1, max: 2}}\n", "'include.log_severity_number' has invalid keys: max"},
  };
  for (const Case& c : cases) {
    auto cfg = Decode<MatchConfig>(c.yaml);
    // The empty expectation has to be handled first, since searching a message for an empty string
    // would succeed for any error.
    if (c.want.empty()) {
      EXPECT_OK(cfg) << c.yaml;
      continue;
    }
    ASSERT_FALSE(cfg.ok()) << c.yaml;
    // Only a part is searched for, so the text around the path may vary.
    EXPECT_NE(cfg.error().Message().find(c.want), std::string::npos) << c.yaml << " -> " << cfg.error().Message();
  }
}

// The expected messages are written out here instead of being shared with the implementation, so a
// change of wording there fails the tests.
const char* const kSpanAtLeastOne =
    "at least one of \"services\", \"span_names\", \"attributes\", \"libraries\", \"resources\" or \"span_kinds\" "
    "field must be specified";
const char* const kLogAtLeastOne =
    "at least one of \"attributes\", \"libraries\", \"resources\", \"log_bodies\", \"log_severity_texts\" or "
    "\"log_severity_number\" field must be specified";
const char* const kLogInvalid = "services, span_names, span_kinds and metric_names are not valid for log records";
const char* const kMetricInvalid =
    "\"span_names\", \"span_kinds\", \"log_bodies\", \"log_severity_texts\", \"log_severity_number\", \"services\", "
    "\"attributes\" and \"libraries\" are not valid for metrics";
const char* const kMetricAtLeastOne = "at least one of \"metric_names\" or \"resources\" field must be specified";
// The kinds appear in the sorted order of the set, with CLIENT first.
const char* const kSpanKinds =
    "span_kinds string must match one of the standard span kinds when match_type=strict: [SPAN_KIND_CLIENT "
    "SPAN_KIND_CONSUMER SPAN_KIND_INTERNAL SPAN_KIND_PRODUCER SPAN_KIND_SERVER]";

// One section as YAML, and the message each validation gives ("" for none).
struct ValidationCase {
  std::string name;
  std::string yaml;
  std::string spans;
  std::string logs;
  std::string metrics;
};

// One table row holds the outcome for all three signals, so a field that one signal accepts is at
// once shown to be refused or accepted by the others.
TEST(ValidateTest, PerSignal) {
  // Some rows pin the order of checks: with log_bodies, metric_names and services together, spans
  // report log_bodies, as that is tested first. The rows with SERVER show that kind names are
  // checked only under exactly "strict"; even "Strict" passes here. In the last row the empty
  // services and log_bodies lists would break the metric rules if mere presence counted.
  const std::vector<ValidationCase> cases = {
      {"only match type", "match_type: strict", kSpanAtLeastOne, kLogAtLeastOne, kMetricAtLeastOne},
      {"services", "{match_type: strict, services: [a]}", "", kLogInvalid, kMetricInvalid},
      {"span names", "{match_type: strict, span_names: [a]}", "", kLogInvalid, kMetricInvalid},
      {"standard span kind", "{match_type: strict, span_kinds: [SPAN_KIND_SERVER]}", "", kLogInvalid, kMetricInvalid},
      {"unspecified span kind", "{match_type: strict, span_kinds: [SPAN_KIND_SERVER, SPAN_KIND_UNSPECIFIED]}",
       kSpanKinds, kLogInvalid, kMetricInvalid},
      {"span kind letter case", "{match_type: strict, span_kinds: [span_kind_server]}", kSpanKinds, kLogInvalid,
       kMetricInvalid},
      {"any span kind under regexp", "{match_type: regexp, span_kinds: [SERVER]}", "", kLogInvalid, kMetricInvalid},
      {"any span kind under an unknown type", "{match_type: Strict, span_kinds: [SERVER]}", "", kLogInvalid,
       kMetricInvalid},
      {"metric names", "{match_type: strict, metric_names: [a]}", "metric_names should not be specified for trace spans",
       kLogInvalid, ""},
      {"log bodies", "{match_type: strict, log_bodies: [a]}", "log_bodies should not be specified for trace spans", "",
       kMetricInvalid},
      {"log bodies before the others", "{match_type: strict, log_bodies: [a], metric_names: [m], services: [s]}",
       "log_bodies should not be specified for trace spans", kLogInvalid, kMetricInvalid},
      {"log severity texts", "{log_severity_texts: [a]}",
       "log_severity_texts should not be specified for trace spans", "", kMetricInvalid},
      {"log severity number", "{log_severity_number: {min: 9}}",
       "log_severity_number should not be specified for trace spans", "", kMetricInvalid},
      {"attributes", "{attributes: [{key: a}]}", "", "", kMetricInvalid},
      {"libraries", "{libraries: [{name: a}]}", "", "", kMetricInvalid},
      {"resources", "{resources: [{key: a}]}", "", "", ""},
      {"empty lists count as absent", "{services: [], log_bodies: [], resources: [{key: a}]}", "", "", ""},
  };
  for (const ValidationCase& c : cases) {
    auto p = Decode<MatchProperties>(c.yaml);
    // A row that does not decode ends the whole test, while the expectations below let the
    // remaining signals and rows go on.
    ASSERT_OK(p) << c.name;
    Error spans = p->ValidateForSpans();
    Error logs = p->ValidateForLogs();
    Error metrics = p->ValidateForMetrics();
    // An Error tests true when it holds a failure, so success is mapped to the empty string used
    // in the table.
    EXPECT_EQ(spans ? spans.Message() : "", c.spans) << c.name;
    EXPECT_EQ(logs ? logs.Message() : "", c.logs) << c.name;
    EXPECT_EQ(metrics ? metrics.Message() : "", c.metrics) << c.name;
  }
}

// The size and the missing name are pinned together, because the strict check in ValidateForSpans
// accepts exactly the members of this set.
TEST(StandardSpanKindsTest, FiveNamesWithoutUnspecified) {
  EXPECT_EQ(StandardSpanKinds().size(), 5u);
  EXPECT_FALSE(StandardSpanKinds().contains("SPAN_KIND_UNSPECIFIED"));
}

// Two layers are involved: the Result is fine, and the optional inside it is empty.
TEST(CreateMetricMatchPropertiesFromDefaultTest, AbsentGivesAbsent) {
  auto got = CreateMetricMatchPropertiesFromDefault(std::nullopt);
  ASSERT_OK(got);
  EXPECT_FALSE(got->has_value());
}

// The metric name alone would be accepted; the attributes make the section unfit. The whole
// message is compared, as the validation error must arrive without added text.
TEST(CreateMetricMatchPropertiesFromDefaultTest, RefusesWhatMetricsDoNotAccept) {
  auto p = Decode<MatchProperties>("{match_type: strict, metric_names: [a], attributes: [{key: k}]}");
  ASSERT_OK(p);
  auto got = CreateMetricMatchPropertiesFromDefault(*p);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), kMetricInvalid);
}

TEST(CreateMetricMatchPropertiesFromDefaultTest, CarriesTheFields) {
  auto p = Decode<MatchProperties>(
      "{match_type: regexp, regexp: {cacheenabled: true, cachemaxnumentries: 3}, metric_names: [a, b],"
      " resources: [{key: k, value: v}]}");
  ASSERT_OK(p);
  auto got = CreateMetricMatchPropertiesFromDefault(*p);
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  // The first dereference opens the Result, the second the optional inside it.
  const MetricMatchProperties& m = **got;
  EXPECT_EQ(m.MatchType, "regexp");
  ASSERT_TRUE(m.RegexpConfig.has_value());
  EXPECT_EQ(m.RegexpConfig->CacheMaxNumEntries, 3);
  EXPECT_EQ(m.MetricNames, (std::vector<std::string>{"a", "b"}));
  // The generic section has no expressions to carry over.
  EXPECT_TRUE(m.Expressions.empty());
  ASSERT_EQ(m.ResourceAttributes.size(), 1u);
  EXPECT_EQ(m.ResourceAttributes[0].Key, "k");

  // Resources alone satisfy the metric rule that one of the two fields be given, so the conversion
  // succeeds with an empty name list.
  auto only_resources = Decode<MatchProperties>("{match_type: strict, resources: [{key: k}]}");
  ASSERT_OK(only_resources);
  auto got2 = CreateMetricMatchPropertiesFromDefault(*only_resources);
  ASSERT_OK(got2);
  EXPECT_TRUE((*got2)->MetricNames.empty());
  ASSERT_EQ((*got2)->ResourceAttributes.size(), 1u);
}

}  // namespace
}  // namespace kes::filter::filterconfig
