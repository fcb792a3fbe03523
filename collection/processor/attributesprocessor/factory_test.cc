/*
 * Checks the factory from declared type and stability through decoding and validation to creating
 * a processor for each signal. Decode lays YAML over the default configuration, so a key absent
 * from the text keeps its default. The cases separate three stages of checking: unknown keys fail
 * in decoding, an empty action list fails in Validate, and a wrong action name passes both.
 */
#include "collection/processor/attributesprocessor/factory.h"

#include <gtest/gtest.h>

#include <string>

#include "collection/processor/attributesprocessor/config.h"
#include "core/confmap/confmap.h"
#include "core/consumer/consumer.h"
#include "core/processor/processortest/processortest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::attributesprocessor {
namespace {

Result<Config> Decode(std::string_view yaml) { return processortest::DecodeOver<Config>(CreateDefaultConfig(), yaml); }

TEST(Factory, TypeStabilityDefaults) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "attributes");
  EXPECT_EQ(f->TracesStability(), component::StabilityLevelBeta);
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevelBeta);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevelBeta);
  auto def = f->CreateDefaultConfig();
  const Config& cfg = confmap::ConfigAs<Config>(*def);
  EXPECT_FALSE(cfg.MatchConfig.Include.has_value());
  EXPECT_FALSE(cfg.MatchConfig.Exclude.has_value());
  EXPECT_TRUE(cfg.Settings.Actions.empty());
}

// One document sets keys of both selections and several forms of action, so a key missing from a
// Visit method would fail decoding or leave its field unset.
TEST(Factory, DecodesEveryKey) {
  auto cfg = Decode(
      "include:\n  match_type: regexp\n  regexp: {cacheenabled: true, cachemaxnumentries: 10}\n"
      "  services: [svc]\n  span_names: ['^a']\n  attributes: [{key: k, value: 1}, {key: only}]\n"
      "  resources: [{key: r, value: v}]\n  libraries: [{name: lib, version: '1'}]\n  span_kinds: [SPAN_KIND_CLIENT]\n"
      "exclude:\n  match_type: strict\n  log_bodies: [b]\n  log_severity_texts: [WARN]\n"
      "  log_severity_number: {min: 9, match_undefined: true}\n  metric_names: [m]\n"
      "actions:\n  - {key: a, value: {x: [1]}, action: insert}\n"
      "  - {key: b, default_value: 2, from_attribute: c, action: update}\n"
      "  - {key: d, from_context: metadata.t, action: UPSERT}\n  - {pattern: '^tmp', action: delete}\n"
      "  - {key: e, converted_type: int, action: convert}\n");
  ASSERT_OK(cfg);
  const auto& in = *cfg->MatchConfig.Include;
  EXPECT_EQ(in.Config.MatchType, "regexp");
  ASSERT_TRUE(in.Config.RegexpConfig.has_value());
  EXPECT_TRUE(in.Config.RegexpConfig->CacheEnabled);
  EXPECT_EQ(in.Services, std::vector<std::string>{"svc"});
  ASSERT_EQ(in.Attributes.size(), 2u);
  // The entry {key: only} has no value, and that absence decodes to null rather than to an empty
  // string or zero.
  EXPECT_TRUE(in.Attributes[1].Value.IsNull());
  ASSERT_EQ(in.Libraries.size(), 1u);
  // The quoted '1' stays a string; the field is optional, so the comparison also proves that it is
  // set.
  EXPECT_EQ(in.Libraries[0].Version, std::optional<std::string>("1"));
  const auto& ex = *cfg->MatchConfig.Exclude;
  ASSERT_TRUE(ex.LogSeverityNumber.has_value());
  EXPECT_EQ(ex.LogSeverityNumber->Min, 9);
  const auto& actions = cfg->Settings.Actions;
  ASSERT_EQ(actions.size(), 5u);
  EXPECT_TRUE(actions[0].Value.IsMap());
  EXPECT_EQ(actions[1].DefaultValue, confmap::Value(2));
  EXPECT_EQ(actions[1].FromAttribute, "c");
  EXPECT_EQ(actions[2].FromContext, "metadata.t");
  // Decoding keeps the letter case as written; UPSERT is not folded here.
  EXPECT_EQ(actions[2].Action, "UPSERT");
  EXPECT_EQ(actions[3].RegexPattern, "^tmp");
  EXPECT_EQ(actions[4].ConvertedType, "int");
  EXPECT_OK(cfg->Validate());
}

TEST(Factory, Validation) {
  struct Case {
    std::string name, yaml, want;
  };
  // An empty want means that validation must succeed. The last case names an action that does not
  // exist and still passes, because Validate looks only at whether the list is empty.
  const Case cases[] = {
      {"empty", "", "missing required field \"actions\""},
      {"include without actions", "include: {match_type: strict, span_names: [a]}\n",
       "missing required field \"actions\""},
      {"empty actions", "actions: []\n", "missing required field \"actions\""},
      {"actions checked at create", "actions: [{action: bogus}]\n", ""},
  };
  for (const auto& c : cases) {
    auto cfg = Decode(c.yaml);
    ASSERT_OK(cfg) << c.name;
    Error err = cfg->Validate();
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
  // The same word as a key, not as an action name, is refused already by the decoder, and the
  // message has to name it.
  auto unknown = Decode("actions: [{key: a, value: 1, action: insert, bogus: 1}]\n");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().Message().find("bogus"), std::string::npos) << unknown.error().Message();
}

TEST(Factory, CreatesMutatingProcessorsFromASharedConfiguration) {
  auto f = NewFactory();
  auto cfg = Decode("actions: [{key: a, value: 1, action: INSERT}]\n");
  ASSERT_OK(cfg);
  // All three creates below receive this one object, so a creator that folded INSERT to lower case
  // in it would show in the final check.
  auto shared = confmap::NewConfig(*cfg);
  const processor::Settings set = processortest::NewNopSettings(f->Type());
  // The consumers accept everything and do nothing; no data is sent, so only creation and the
  // declared capability are tested.
  auto t = f->CreateTraces(Context(), set, shared, *consumer::NewTraces([](auto&, auto&) { return Error(); }));
  ASSERT_OK(t);
  EXPECT_TRUE((*t)->Capabilities().MutatesData);
  auto m = f->CreateMetrics(Context(), set, shared, *consumer::NewMetrics([](auto&, auto&) { return Error(); }));
  ASSERT_OK(m);
  EXPECT_TRUE((*m)->Capabilities().MutatesData);
  auto l = f->CreateLogs(Context(), set, shared, *consumer::NewLogs([](auto&, auto&) { return Error(); }));
  ASSERT_OK(l);
  EXPECT_TRUE((*l)->Capabilities().MutatesData);
  // The shared configuration keeps its text: each create compiles from its own copy.
  EXPECT_EQ(confmap::ConfigAs<Config>(*shared).Settings.Actions[0].Action, "INSERT");
}

}  // namespace
}  // namespace kes::attributesprocessor
