/*
 * Follows Config from YAML text to the outcome of validation. The tests pass YAML through the
 * shared Decode helper, which also supplies the function tables, and then look at the decoded
 * fields, the decoding error or the error from Validate. Messages written by Config are compared
 * in full, so a change to their wording or order shows up here. Where a message comes from the
 * condition parsers, the expected text is obtained by calling the same parser directly. Severity
 * lookup and the conversion of log sections to legacy match properties are checked on their own.
 */
#include "collection/processor/filterprocessor/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collection/internal/filter/filterktl/filterktl.h"
#include "collection/processor/filterprocessor/filter_test_util.h"
#include "core/log/logger.h"
#include "tools/testmain/status_matchers.h"

namespace kes::filterprocessor {
namespace {

using testutil::Decode;

TEST(Config, DefaultsValidate) {
  auto cfg = Decode("");
  ASSERT_OK(cfg);
  EXPECT_EQ(cfg->ErrorMode, ktl::ErrorMode::Ignore());
  EXPECT_FALSE(cfg->TraceConditions.has_value());
  EXPECT_FALSE(cfg->Traces.SpanConditions.has_value());
  EXPECT_FALSE(cfg->Spans.Include.has_value());
  // The function tables differ by context: IsRootSpan is known to spans and not to logs, so a
  // table copied into the wrong member would fail here.
  EXPECT_TRUE(cfg->spanFunctions.contains("IsRootSpan"));
  EXPECT_TRUE(cfg->metricFunctions.contains("HasAttrOnDatapoint"));
  EXPECT_FALSE(cfg->logFunctions.contains("IsRootSpan"));
  EXPECT_OK(cfg->Validate());
  // The upper-case word shows that the letter case of an error mode does not matter.
  auto silent = Decode("error_mode: SILENT\n");
  ASSERT_OK(silent);
  EXPECT_EQ(silent->ErrorMode, ktl::ErrorMode::Silent());
  EXPECT_OK(silent->Validate());
}

TEST(Config, DecodesConditionLists) {
  // Texts become one group holding them, in order, with no context and no error mode.
  auto basic = Decode("trace_conditions: ['span.name == \"a\"', 'resource.attributes[\"k\"] == \"v\"']\n");
  ASSERT_OK(basic);
  ASSERT_TRUE(basic->TraceConditions.has_value());
  ASSERT_EQ(basic->TraceConditions->size(), 1u);
  const auto& g = basic->TraceConditions->front();
  // The two texts address different contexts, a span and a resource, yet share one group, since
  // decoding does not sort conditions by context.
  EXPECT_EQ(g.Conditions, (std::vector<std::string>{"span.name == \"a\"", "resource.attributes[\"k\"] == \"v\""}));
  EXPECT_TRUE(g.Context.empty());
  EXPECT_FALSE(g.ErrorMode.has_value());

  // Groups stay groups.
  auto advanced = Decode(
      "log_conditions:\n"
      "  - context: log\n    conditions: ['body == \"x\"']\n    error_mode: propagate\n"
      "  - conditions: ['resource.attributes[\"k\"] == \"v\"']\n");
  ASSERT_OK(advanced);
  // The size has to be settled first, because the indexing below would otherwise run past the end
  // of the list.
  ASSERT_EQ(advanced->LogConditions->size(), 2u);
  EXPECT_EQ((*advanced->LogConditions)[0].Context.String(), "log");
  // Comparing an optional with a plain mode is false when the optional is empty, so this also
  // proves that the group's own mode was set.
  EXPECT_EQ((*advanced->LogConditions)[0].ErrorMode, ktl::ErrorMode::Propagate());
  EXPECT_EQ((*advanced->LogConditions)[1].Conditions.size(), 1u);

  // Present lists count as set even when empty; an absent one is not set.
  auto empty = Decode("traces:\n  span: []\nmetric_conditions: []\n");
  ASSERT_OK(empty);
  ASSERT_TRUE(empty->Traces.SpanConditions.has_value());
  EXPECT_TRUE(empty->Traces.SpanConditions->empty());
  EXPECT_FALSE(empty->Traces.ResourceConditions.has_value());
  ASSERT_TRUE(empty->MetricConditions.has_value());
  EXPECT_TRUE(empty->MetricConditions->empty());

  // The unused metrics.regexp settings are accepted.
  EXPECT_OK(Decode("metrics:\n  regexp:\n    cacheenabled: true\n    cachemaxnumentries: 5\n"));
}

TEST(Config, DecodeFailures) {
  const std::string kStyles =
      "configuring multiple configuration styles is not supported, please use only Basic configuration or only "
      "Advanced configuration";
  struct Case {
    std::string name, yaml, want;
  };
  // Both orders of mixing are tried because NormaliseConditions leaves its loop from a different
  // branch for each. In the empty element row a valid text comes first, so the null is found in
  // the middle of a list and not just at its start.
  const Case cases[] = {
      {"text then group", "log_conditions:\n  - 'body == \"a\"'\n  - conditions: ['body == \"b\"']\n", kStyles},
      {"group then text", "log_conditions:\n  - conditions: ['body == \"b\"']\n  - 'body == \"a\"'\n", kStyles},
      {"empty element", "trace_conditions:\n  - 'span.name == \"a\"'\n  -\n", "condition cannot be empty"},
      {"not a list", "metric_conditions: 'metric.name == \"a\"'\n", "'metric_conditions' expected an array, got string"},
  };
  // The decoder names the section the failure belongs to; at the top of a test's tree that is ''.
  for (const auto& c : cases) {
    // These failures arise in Unmarshal, so Decode itself has to fail and Validate is not called.
    auto cfg = Decode(c.yaml);
    ASSERT_FALSE(cfg.ok()) << c.name;
    EXPECT_EQ(cfg.error().Message(), "'' " + c.want) << c.name;
  }
  auto mode = Decode("error_mode: sometimes\n");
  ASSERT_FALSE(mode.ok());
  // Only the telling part of the message is searched for, so the text the decoder puts around it
  // may change freely.
  EXPECT_NE(mode.error().Message().find("unknown error mode sometimes"), std::string::npos) << mode.error().Message();
  // The conditions are left empty so that the unknown context is the only thing that can be
  // refused, and this happens at decoding, before any condition is parsed.
  auto context = Decode("trace_conditions:\n  - context: exemplar\n    conditions: []\n");
  ASSERT_FALSE(context.ok());
  EXPECT_NE(context.error().Message().find("unknown context exemplar"), std::string::npos)
      << context.error().Message();
}

TEST(Config, Validate) {
  struct Case {
    std::string name, yaml, want;  // want empty: valid
  };
  // Several conflict rows use an empty list such as "span: []", which starts the conflict without
  // giving the parsers any text and shows that presence alone counts as set. The first row is the
  // one pairing of groups with a legacy section that is allowed. The severity rows leave out
  // match_type because Validate does not look at it. The refused severities appear in the messages
  // as they were written, so fatal5 stays in lower case.
  const Case cases[] = {
      {"conditions beside legacy spans",
       "trace_conditions: ['span.name == \"a\"']\nspans:\n  include:\n    match_type: strict\n    span_names: [a]\n", ""},
      {"trace conditions and traces.span", "trace_conditions: ['span.name == \"a\"']\ntraces:\n  span: []\n",
       "cannot use context inferred trace conditions \"trace_conditions\" and the settings \"traces.resource\", "
       "\"traces.span\", \"traces.spanevent\" at the same time"},
      {"metric conditions and metrics.include",
       "metric_conditions: []\nmetrics:\n  include:\n    match_type: strict\n    metric_names: [a]\n",
       "cannot use context inferred metric conditions \"metric_conditions\" and the settings \"metrics.resource\", "
       "\"metrics.metric\", \"metrics.datapoint\", \"metrics.include\", \"metrics.exclude\" at the same time"},
      {"log conditions and logs.log_record", "log_conditions: ['log.body == \"a\"']\nlogs:\n  log_record: []\n",
       "cannot use context inferred log conditions \"log_conditions\" and the settings \"logs.resource\", "
       "\"logs.log_record\", \"logs.include\", \"logs.exclude\" at the same time"},
      {"profile conditions and profiles.profile", "profile_conditions: []\nprofiles:\n  profile: []\n",
       "cannot use context inferred profile conditions \"profile_conditions\" and the settings "
       "\"profiles.resource\", \"profiles.profile\" at the same time"},
      {"traces.span and spans.exclude",
       "traces:\n  span: []\nspans:\n  exclude:\n    match_type: strict\n    span_names: [a]\n",
       "cannot use \"traces.resource\", \"traces.span\", \"traces.spanevent\" and the span settings "
       "\"spans.include\", \"spans.exclude\" at the same time"},
      {"metrics.metric and metrics.exclude",
       "metrics:\n  metric: []\n  exclude:\n    match_type: strict\n    metric_names: [a]\n",
       "cannot use \"metrics.resource\", \"metrics.metric\", \"metrics.datapoint\" and the settings "
       "\"metrics.include\", \"metrics.exclude\" at the same time"},
      {"logs.log_record and logs.include", "logs:\n  log_record: []\n  include:\n    match_type: strict\n",
       "cannot use \"logs.resource\", \"logs.log_record\" and the settings \"logs.include\", \"logs.exclude\" at the "
       "same time"},
      {"severity names and numbers",
       "logs:\n  include:\n    severity_number: {min: info}\n  exclude:\n    severity_number: {min: 9}\n", ""},
      {"mixed-case severity", "logs:\n  include:\n    severity_number: {min: Info}\n", ""},
      {"empty severity", "logs:\n  include:\n    severity_number: {min: ''}\n", ""},
      {"unknown severity name", "logs:\n  include:\n    severity_number: {min: INFO5}\n",
       "'INFO5' is not a valid severity: not a valid severity"},
      {"severity zero", "logs:\n  include:\n    severity_number: {min: '0'}\n",
       "'0' is not a valid severity: not a valid severity"},
      {"both sides' severities, in order",
       "logs:\n  include:\n    severity_number: {min: '25'}\n  exclude:\n    severity_number: {min: fatal5}\n",
       "'25' is not a valid severity: not a valid severity; 'fatal5' is not a valid severity: not a valid severity"},
      {"valid per-context lists",
       "traces:\n  span: ['name == \"a\"']\n  spanevent: ['name == \"e\"']\nmetrics:\n  datapoint: "
       "['attributes[\"p\"] == \"x\"']\n  metric: ['HasAttrKeyOnDatapoint(\"p\")']\nprofiles:\n  profile: "
       "['original_payload_format == \"x\"']\n",
       ""},
  };
  for (const auto& c : cases) {
    auto cfg = Decode(c.yaml);
    // A row that does not decode ends the whole test, while a wrong message below only marks its
    // own row as failed and lets the loop go on.
    ASSERT_OK(cfg) << c.name;
    Error err = cfg->Validate();
    if (c.want.empty()) {
      EXPECT_OK(err) << c.name;
    } else {
      // Reading the message makes sense only when there is an error, so a missing one stops the
      // test here.
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(), c.want) << c.name;
    }
  }
}

TEST(Config, ValidateJoinsParseFailuresInOrder) {
  // Both texts are broken, one by its syntax and one by calling a function that is not in the
  // table. They still decode, because conditions stay plain strings until Validate parses them.
  auto cfg = Decode("traces:\n  span: ['nosuch(']\nlogs:\n  log_record: ['Unknown()']\n");
  ASSERT_OK(cfg);
  component::TelemetrySettings quiet;
  quiet.Logger = log::NewNop();
  // Repeats the call that CheckList makes, with the same table and the same Propagate mode, so the
  // expected text follows the parser's own wording.
  auto span = filter::filterktl::NewBoolExprForSpanWithOptions({"nosuch("}, cfg->spanFunctions,
                                                               ktl::ErrorMode::Propagate(), quiet, {});
  auto logs = filter::filterktl::NewBoolExprForLogWithOptions({"Unknown()"}, cfg->logFunctions,
                                                              ktl::ErrorMode::Propagate(), quiet, {});
  // Both parsers must refuse their text before error() is read for the comparison below.
  ASSERT_FALSE(span.ok());
  ASSERT_FALSE(logs.ok());
  Error err = cfg->Validate();
  ASSERT_TRUE(err);
  // The span failure comes first because Validate goes through the trace lists before the log
  // lists.
  EXPECT_EQ(err.Message(), span.error().Message() + "; " + logs.error().Message());
}

TEST(Config, ValidateParsesGroups) {
  // A group that parses in no registered context fails validation with the parser's error; the
  // groups of every signal are checked.
  auto cfg = Decode("trace_conditions: ['metric.name == \"a\"']\nlog_conditions: ['log.body == \"a\"']\n");
  ASSERT_OK(cfg);
  Error err = cfg->Validate();
  ASSERT_TRUE(err);
  component::TelemetrySettings quiet;
  quiet.Logger = log::NewNop();
  // Built from the same Config as in Validate, so the function tables and the error mode are the
  // same and the messages can be compared.
  auto collection = cfg->NewTraceParserCollection(quiet);
  ASSERT_OK(collection);
  // Decoding turned the single text into one group, so front() is the very group that Validate
  // parsed.
  auto parsed = collection->ParseContextConditions(cfg->TraceConditions->front());
  ASSERT_FALSE(parsed.ok());
  // The message is the trace failure alone, with no "; " after it, so the valid log group added
  // nothing.
  EXPECT_EQ(err.Message(), parsed.error().Message());
}

// print-config writes the error modes as their words; the framework's validation reports a
// severity once.
TEST(Config, PrintsAndValidatesThroughTheFramework) {
  // The severity is wrong on purpose: decoding and printing must both succeed with it, and only
  // validation may complain.
  auto cfg = Decode(
      "error_mode: Propagate\ntrace_conditions:\n  - context: span\n    conditions: ['name == \"a\"']\n"
      "    error_mode: silent\nlogs:\n  include:\n    severity_number: {min: bogus}\n");
  ASSERT_OK(cfg);
  auto holder = confmap::NewConfig(*cfg);
  auto printed = holder->MarshalConfig(confmap::MarshalOptions{});
  ASSERT_OK(printed);
  auto tree = confmap::Conf::NewFromStringMap(*printed);
  // The input says Propagate and the output propagate, so what is printed is the mode's word and
  // not the text from the input.
  EXPECT_EQ(tree.Get("error_mode"), confmap::Value("propagate"));
  auto groups = tree.Get("trace_conditions");
  ASSERT_TRUE(groups.IsList());
  ASSERT_EQ(groups.AsList().size(), 1u);
  const auto& g = groups.AsList()[0].AsMap();
  EXPECT_EQ(g.at("context"), confmap::Value("span"));
  EXPECT_EQ(g.at("error_mode"), confmap::Value("silent"));
  Error err = holder->ValidateConfig();
  ASSERT_TRUE(err);
  // Comparing the whole message catches a severity that is reported twice, once by the framework's
  // walk over nested values and once by Config::Validate.
  EXPECT_EQ(err.Message(), "'bogus' is not a valid severity: not a valid severity");
}

TEST(Config, LogMatchProperties) {
  auto cfg = Decode(
      "logs:\n  include:\n    match_type: regexp\n    resource_attributes: [{key: r, value: v}]\n"
      "    record_attributes: [{key: a}]\n    severity_texts: [WARN]\n    bodies: ['^b']\n"
      "    severity_number: {min: Info, match_undefined: true}\n"
      "  exclude:\n    match_type: strict\n    severity_number: {min: ''}\n");
  ASSERT_OK(cfg);
  auto in = cfg->Logs.Include->MatchProperties();
  EXPECT_EQ(in.Config.MatchType, "regexp");
  // The processor's own log section has no cache settings, so the converted form must come without
  // them.
  EXPECT_FALSE(in.Config.RegexpConfig.has_value());
  ASSERT_EQ(in.Resources.size(), 1u);
  EXPECT_EQ(in.Resources[0].Key, "r");
  ASSERT_EQ(in.Attributes.size(), 1u);
  EXPECT_EQ(in.LogSeverityTexts, (std::vector<std::string>{"WARN"}));
  EXPECT_EQ(in.LogBodies, (std::vector<std::string>{"^b"}));
  ASSERT_TRUE(in.LogSeverityNumber.has_value());
  // Info is looked up as INFO, the third name in the table with index 2, which gives 2 * 4 + 1 =
  // 9.
  EXPECT_EQ(in.LogSeverityNumber->Min, 9);
  EXPECT_TRUE(in.LogSeverityNumber->MatchUndefined);
  auto ex = cfg->Logs.Exclude->MatchProperties();
  ASSERT_TRUE(ex.LogSeverityNumber.has_value());
  // The empty minimum converts to 0, the unspecified number, while the field as a whole is still
  // set.
  EXPECT_EQ(ex.LogSeverityNumber->Min, 0);
  // The section counts as given because severity_number is present, even though its text is empty.
  EXPECT_FALSE(cfg->Logs.Exclude->IsEmpty());

  auto only_type = Decode("logs:\n  include:\n    match_type: strict\n");
  ASSERT_OK(only_type);
  // With nothing but a match type there is no criterion to match on, so the section is empty
  // although its optional is set.
  EXPECT_TRUE(only_type->Logs.Include->IsEmpty());
}

TEST(Config, SeverityTable) {
  struct Case {
    std::string text;
    int32_t number;  // -1: refused
  };
  // The rows probe the edges of the table. DEBUG has index 1 and base 5, so debug2 is 6; FATAL has
  // base 21, so FATAL4 is 24, the highest number. "09" and "+1" are refused because the lookup
  // compares whole texts and does not parse numbers, " INFO" because spaces are not trimmed, and
  // INFO5 because each name has only four steps.
  const Case cases[] = {
      {"1", 1},      {"24", 24},   {"trace", 1},  {"TRACE4", 4}, {"debug2", 6}, {"Info", 9},
      {"INFO4", 12}, {"warn", 13}, {"ERROR", 17}, {"fatal", 21}, {"FATAL4", 24}, {"", 0},
      {"0", -1},     {"25", -1},   {"09", -1},    {"UNSPECIFIED", -1},        {" INFO", -1},
      {"+1", -1},    {"INFO5", -1},
  };
  for (const auto& c : cases) {
    LogSeverity s(c.text);
    Error err = s.ValidateText();
    // A refused text must also give the unspecified number. The empty text takes the other branch:
    // it is valid and has the same number, 0, so only ValidateText tells the two apart.
    if (c.number < 0) {
      EXPECT_TRUE(err) << c.text;
      EXPECT_EQ(s.Number(), plog::SeverityNumberUnspecified) << c.text;
    } else {
      EXPECT_OK(err) << c.text;
      EXPECT_EQ(static_cast<int32_t>(s.Number()), c.number) << c.text;
    }
  }
}

}  // namespace
}  // namespace kes::filterprocessor
