/*
 * Exercises how groups of filter conditions are decoded from YAML, assigned to telemetry contexts
 * and evaluated. Each parsing test builds a collection for one signal through Fixture, passes it a
 * ContextConditions group made by Group, and inspects which expressions the returned consumer
 * holds. Two tests go further and run an expression on hand-built telemetry to observe condition
 * order and error modes. The observed logger in Fixture is shared by the collections built from
 * it, so its entries add up over a test and the order of parse calls matters where they are
 * counted.
 */
#include "collection/processor/filterprocessor/internal/condition/condition.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/confmap/yaml.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::filterprocessor::condition {
namespace {

namespace filterktl = filter::filterktl;

// FilterMessage looks entries up by this text, so it has to match the logged message. With a stale
// copy, the checks for no entry would pass without testing anything.
const char kModifiedMessage[] =
    "one or more paths were modified to include their context prefix, please rewrite them accordingly";

// A YAML syntax error and a rejected field value both come back as the error of the same Result,
// so callers can check the message without knowing which step failed.
Result<ContextConditions> Decode(const std::string& yaml) {
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  ContextConditions cc;
  confmap::Conf conf = confmap::Conf::NewFromStringMap(*v);
  if (Error err = conf.Unmarshal(cc)) return err;
  return cc;
}

ContextConditions Group(std::vector<std::string> conditions, std::string context = "",
                        std::optional<ktl::ErrorMode> mode = std::nullopt) {
  ContextConditions cc;
  // The name goes through UnmarshalText, so a group built here gets the same lower-casing and
  // validation as a decoded one. An empty name leaves Context unset, which makes the parser infer
  // the context from the paths.
  if (!context.empty()) EXPECT_OK(cc.Context.UnmarshalText(context));
  cc.Conditions = std::move(conditions);
  cc.ErrorMode = std::move(mode);
  return cc;
}

TEST(ContextID, AcceptsTheEightNamesInAnyLetterCase) {
  struct Case {
    std::string text;
    std::string want;  // the stored name, or the error
  };
  // Rejected names are listed beside the accepted ones. "Exemplar" is reported as "exemplar",
  // which shows that the text is lower-cased before the lookup, and the empty text gives a message
  // that ends in a space.
  const std::vector<Case> cases = {
      {"resource", "resource"},   {"Scope", "scope"},   {"SPAN", "span"},
      {"spanevent", "spanevent"}, {"metric", "metric"}, {"DataPoint", "datapoint"},
      {"log", "log"},             {"profile", "profile"},
      {"instrumentation_scope", "error: unknown context instrumentation_scope"},
      {"exemplar", "error: unknown context exemplar"},
      {"Exemplar", "error: unknown context exemplar"},
      {"", "error: unknown context "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ContextID id;
    Error err = id.UnmarshalText(c.text);
    // Success and failure are folded into one string, so a name that is wrongly accepted shows up
    // as a mismatch just like a wrong error text.
    EXPECT_EQ(err ? "error: " + err.Message() : id.String(), c.want);
  }
}

TEST(ContextConditions, Decoding) {
  auto cc = Decode("context: SPAN\nconditions: ['name == \"a\"', 'name == \"b\"']\nerror_mode: IGNORE\n");
  ASSERT_OK(cc);
  EXPECT_EQ(cc->Context.String(), "span");
  EXPECT_EQ(cc->GetConditions(), (std::vector<std::string>{R"(name == "a")", R"(name == "b")"}));
  ASSERT_TRUE(cc->ErrorMode.has_value());
  EXPECT_EQ(cc->ErrorMode->String(), "ignore");

  // Keys left out of the YAML must stay distinguishable from set ones: an empty Context asks for
  // inference, and an ErrorMode without a value lets the collection's mode apply.
  cc = Decode("conditions: ['true']\n");
  ASSERT_OK(cc);
  EXPECT_TRUE(cc->Context.empty());
  EXPECT_FALSE(cc->ErrorMode.has_value());

  cc = Decode("context: exemplar\n");
  ASSERT_FALSE(cc.ok());
  // The text is searched for anywhere in the message, so the check does not depend on what
  // decoding puts around it.
  EXPECT_NE(cc.error().Message().find("unknown context exemplar"), std::string::npos) << cc.error().Message();
  cc = Decode("error_mode: loud\n");
  ASSERT_FALSE(cc.ok());
  EXPECT_NE(cc.error().Message().find("unknown error mode loud"), std::string::npos) << cc.error().Message();
}

// Collections as the filter processor builds them, with an observed logger.
struct Fixture {
  explicit Fixture(ktl::ErrorMode mode = ktl::ErrorMode::Propagate()) : mode(std::move(mode)) {
    // The observer must be in settings before a collection is built, because the builders below
    // pass settings on. Entries below info level are not recorded.
    auto [core, observed] = log::NewObserver(log::Level::kInfo);
    logs = observed;
    settings.Logger = log::Logger(core);
  }
  // The options are applied in the order listed, and that order also decides the order of the
  // context names. EXPECT_OK is used because a fatal gtest assertion cannot return from a function
  // that yields a value.
  TraceParserCollection Traces() const {
    auto c = NewTraceParserCollection(settings, {WithSpanParser(filterktl::StandardSpanFuncs()),
                                                 WithSpanEventParser(filterktl::StandardSpanEventFuncs()),
                                                 WithTraceErrorMode(mode),
                                                 WithTraceCommonParsers(filterktl::StandardResourceFuncs())});
    EXPECT_OK(c);
    return std::move(*c);
  }
  MetricParserCollection Metrics() const {
    auto c = NewMetricParserCollection(settings, {WithMetricParser(filterktl::StandardMetricFuncs()),
                                                  WithDataPointParser(filterktl::StandardDataPointFuncs()),
                                                  WithMetricErrorMode(mode),
                                                  WithMetricCommonParsers(filterktl::StandardResourceFuncs())});
    EXPECT_OK(c);
    return std::move(*c);
  }
  LogParserCollection Logs() const {
    auto c = NewLogParserCollection(settings, {WithLogParser(filterktl::StandardLogFuncs()), WithLogErrorMode(mode),
                                               WithLogCommonParsers(filterktl::StandardResourceFuncs())});
    EXPECT_OK(c);
    return std::move(*c);
  }
  ProfileParserCollection Profiles() const {
    auto c = NewProfileParserCollection(settings, {WithProfileParser(filterktl::StandardProfileFuncs()),
                                                   WithProfileErrorMode(mode),
                                                   WithProfileCommonParsers(filterktl::StandardResourceFuncs())});
    EXPECT_OK(c);
    return std::move(*c);
  }
  ktl::ErrorMode mode;
  component::TelemetrySettings settings;
  // Tests read the log through this handle, which refers to the same store the logger in settings
  // writes to.
  std::shared_ptr<log::ObservedLogs> logs;
};

// Which members of a record are set, as "resource scope span spanevent".
std::string Members(const TracesConsumer& c) {
  std::string out;
  // Names are added in a fixed order whatever the order of the conditions, and a space goes before
  // each name but the first. A record with resource and span set gives "resource span"; one with
  // nothing set gives an empty string.
  auto add = [&](bool set, const char* name) {
    if (!set) return;
    if (!out.empty()) out += " ";
    out += name;
  };
  add(c.resource_expr() != nullptr, "resource");
  add(c.scope_expr() != nullptr, "scope");
  add(c.span_expr() != nullptr, "span");
  add(c.span_event_expr() != nullptr, "spanevent");
  return out;
}

TEST(ParseContextConditions, PlacesEachConditionInItsContext) {
  struct Case {
    std::string name;
    ContextConditions group;
    std::string want_members;
  };
  const std::vector<Case> cases = {
      {"resource and span inferred",
       Group({R"(resource.attributes["env"] == "dev")", R"(span.name == "ping")"}), "resource span"},
      {"scope inferred", Group({R"(scope.name == "lib")"}), "scope"},
      {"span event inferred", Group({R"(spanevent.name == "e")"}), "spanevent"},
      {"named context", Group({R"(name == "ping")"}, "span"), "span"},
      {"named scope", Group({R"(name == "lib")"}, "scope"), "scope"},
      {"empty group without context", Group({}), ""},
      {"empty group with context", Group({}, "span"), ""},
  };
  Fixture f;
  // One collection parses all the groups in turn, so anything a group left behind in it would show
  // up in the result of a later case.
  auto pc = f.Traces();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto consumer = pc.ParseContextConditions(c.group);
    ASSERT_OK(consumer);
    // Comparing the whole list also catches an expression that is set in a context the group never
    // mentions.
    EXPECT_EQ(Members(*consumer), c.want_members);
  }
}

// The span conditions of a group keep their configured order within spanExpr.
TEST(ParseContextConditions, InferredConditionsKeepTheirOrderPerContext) {
  Fixture f;
  auto pc = f.Traces();
  // The second span condition fails on every span (not a number); the first matches "a", the
  // third matches "b". With propagate, span "b" fails at the second, span "a" stops at the first.
  auto consumer = pc.ParseContextConditions(Group({R"(span.name == "a")", R"(resource.attributes["x"] == "y")",
                                                   R"(ParseInt(span.name, 10) > 0)", R"(span.name == "b")"}));
  ASSERT_OK(consumer);
  ASSERT_NE(consumer->span_expr(), nullptr);
  ASSERT_NE(consumer->resource_expr(), nullptr);

  ptrace::Traces td = ptrace::NewTraces();
  auto rs = td.ResourceSpans().AppendEmpty();
  auto ss = rs.ScopeSpans().AppendEmpty();
  ss.Spans().AppendEmpty().SetName("a");
  ss.Spans().AppendEmpty().SetName("b");
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    // The context is closed only after Eval has returned, and the result is kept in r, which is
    // read after the close.
    auto* t = ktlspan::NewTransformContextPtr(rs, ss, ss.Spans().At(i));
    auto r = consumer->span_expr()->Eval(Context::Background(), *t);
    t->Close();
    got.push_back(r.ok() ? (*r ? "true" : "false") : "error");
  }
  // Both values are needed to pin the order. If the number check ran first, "a" would give an
  // error instead of true; if it ran last, "b" would match and give true.
  EXPECT_EQ(got, (std::vector<std::string>{"true", "error"}));
}

TEST(ParseContextConditions, Failures) {
  struct Case {
    std::string name;
    ContextConditions group;
    std::string want_prefix;
  };
  // The contexts "log" and "metric" are valid names, so Group accepts them and the failure comes
  // from the trace collection, which has no such context. An empty group is rejected for this too,
  // while an empty group naming span is accepted.
  const std::vector<Case> cases = {
      {"context not in this signal", Group({R"(body == "x")"}, "log"),
       R"(unknown context "log" for conditions: [body == "x"])"},
      {"empty group with a context not in this signal", Group({}, "metric"),
       R"(unknown context "metric" for conditions: [])"},
      {"no context prefix", Group({R"(name == "ping")"}),
       "unable to infer context from conditions, path's first segment must be a valid context name: "},
      {"constants only", Group({"1 == 1"}),
       "unable to infer context from conditions, path's first segment must be a valid context name: "},
      {"inferred context of another signal", Group({R"(log.body == "x")"}),
       R"(context "log" inferred from the conditions ["log.body == \"x\""] is not a supported context: )"},
      {"instrumentation_scope is no context of the collections", Group({R"(instrumentation_scope.name == "lib")"}),
       R"(context "instrumentation_scope" inferred from the conditions ["instrumentation_scope.name == \"lib\""] is not a supported context: )"},
      {"the third condition is bad", Group({R"(span.name == "a")", R"(span.name == "b")", R"(span.nope == "c")"}),
       R"(unable to parse KTL condition "span.nope == \"c\"": )"},
      {"syntax error with a context", Group({"name =="}, "span"), "condition has invalid syntax: "},
  };
  Fixture f;
  auto pc = f.Traces();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto consumer = pc.ParseContextConditions(c.group);
    ASSERT_FALSE(consumer.ok());
    // Calling rfind with position 0 can only match at the start, so it returns 0 exactly when the
    // message begins with the prefix. The rest of the message is left unchecked.
    EXPECT_EQ(consumer.error().Message().rfind(c.want_prefix, 0), 0u) << consumer.error().Message();
  }
}

TEST(ParseContextConditions, NamedContextRewritesAndLogsPaths) {
  Fixture f;
  auto pc = f.Traces();
  // The first two groups need no rewriting: one already carries the prefix and the other has its
  // context inferred. They run before the third so that the single entry counted later can only
  // come from that one.
  ASSERT_OK(pc.ParseContextConditions(Group({R"(span.name == "ping")"}, "span")));
  EXPECT_TRUE(f.logs->FilterMessage(kModifiedMessage).empty());
  ASSERT_OK(pc.ParseContextConditions(Group({R"(resource.attributes["a"] == "b")"})));
  EXPECT_TRUE(f.logs->FilterMessage(kModifiedMessage).empty());
  ASSERT_OK(pc.ParseContextConditions(Group({R"(span.name == "x")", R"(name == "ping")"}, "span")));
  auto entries = f.logs->FilterMessage(kModifiedMessage);
  ASSERT_EQ(entries.size(), 1u);
  auto fields = entries[0].ContextMap();
  ASSERT_EQ(fields.size(), 1u);
  const auto& values = *fields[0].second.Get<log::Value::Map>();
  ASSERT_EQ(values.size(), 1u);
  // The key is the zero-based position in the group. Condition 0 already has its prefix and is
  // absent; condition 1 is listed with its original text first and the rewritten text second.
  EXPECT_EQ(values[0].first, "[1]");
  const auto& m = *values[0].second.Get<log::Value::Map>();
  EXPECT_EQ(*m[0].second.Get<std::string>(), R"(name == "ping")");
  EXPECT_EQ(*m[1].second.Get<std::string>(), R"(span.name == "ping")");
}

// A group's error mode wins over the collection's; without one the collection's holds.
TEST(ParseContextConditions, ErrorModeOfAGroup) {
  struct Case {
    std::string name;
    ktl::ErrorMode collection;
    std::optional<ktl::ErrorMode> group;
    bool want_error;
  };
  const std::vector<Case> cases = {
      {"group ignore under propagate", ktl::ErrorMode::Propagate(), ktl::ErrorMode::Ignore(), false},
      {"group propagate under ignore", ktl::ErrorMode::Ignore(), ktl::ErrorMode::Propagate(), true},
      {"none under silent", ktl::ErrorMode::Silent(), std::nullopt, false},
      {"none under propagate", ktl::ErrorMode::Propagate(), std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Both ways of finding the context are covered, since the group's mode has to take effect
    // whether the context is inferred or named.
    for (const std::string context : {"", "log"}) {
      SCOPED_TRACE(c.name + " context=" + context);
      Fixture f(c.collection);
      auto pc = f.Logs();
      // Inference needs the log prefix on the path, while a named context accepts the bare path.
      std::string condition = context.empty() ? "ParseInt(log.body, 10) > 0" : "ParseInt(body, 10) > 0";
      auto consumer = pc.ParseContextConditions(Group({condition}, context, c.group));
      // The condition itself is valid, so parsing succeeds under each mode. The failure arises
      // only in Eval, when ParseInt meets the text body set below.
      ASSERT_OK(consumer);
      ASSERT_NE(consumer->log_expr(), nullptr);
      plog::Logs ld = plog::NewLogs();
      auto rl = ld.ResourceLogs().AppendEmpty();
      auto sl = rl.ScopeLogs().AppendEmpty();
      auto lr = sl.LogRecords().AppendEmpty();
      lr.Body().SetStr("not a number");
      auto* t = ktllog::NewTransformContextPtr(rl, sl, lr);
      auto r = consumer->log_expr()->Eval(Context::Background(), *t);
      t->Close();
      // Only the presence of an error is compared; the boolean returned when the error is
      // suppressed is not checked.
      EXPECT_EQ(!r.ok(), c.want_error);
    }
  }
}

TEST(ParseContextConditions, ScopeUsesOnlyTheStandardConverters) {
  Fixture f;
  // The metric table offers HasAttrKeyOnDatapoint; the scope context does not.
  auto pc = f.Metrics();
  auto consumer = pc.ParseContextConditions(Group({R"(name == "lib")"}, "scope"));
  ASSERT_OK(consumer);
  EXPECT_NE(consumer->scope_expr(), nullptr);
  EXPECT_EQ(consumer->metric_expr(), nullptr);
  // The function is known to this collection, so the failure shows that functions are looked up
  // per context and not across the whole collection.
  auto bad = pc.ParseContextConditions(Group({R"(HasAttrKeyOnDatapoint("k"))"}, "scope"));
  ASSERT_FALSE(bad.ok());

  // Inference with a metric-only function places the condition in the metric context.
  consumer = pc.ParseContextConditions(Group({R"(HasAttrKeyOnDatapoint("k") and metric.name == "m")"}));
  ASSERT_OK(consumer);
  EXPECT_NE(consumer->metric_expr(), nullptr);

  // The collection is a temporary that is gone after this statement; the checks that follow look
  // only at which expressions the returned record holds.
  auto logs = f.Logs().ParseContextConditions(Group({R"(name == "lib")"}, "scope"));
  ASSERT_OK(logs);
  EXPECT_NE(logs->scope_expr(), nullptr);
  EXPECT_EQ(logs->log_expr(), nullptr);
  EXPECT_EQ(logs->resource_expr(), nullptr);

  auto profiles = f.Profiles().ParseContextConditions(Group({R"(resource.attributes["a"] == "b")"}));
  ASSERT_OK(profiles);
  EXPECT_NE(profiles->resource_expr(), nullptr);
  // Contexts without conditions must stay null, because the consumer walks test these pointers to
  // decide which levels to evaluate.
  EXPECT_EQ(profiles->profile_expr(), nullptr);
}

TEST(ParserCollections, ContextsPerSignal) {
  Fixture f;
  // Item contexts come first and the shared resource and scope pair last, following the order of
  // the options in Fixture.
  EXPECT_EQ(f.Traces().collection().ContextNames(), (std::vector<std::string>{"span", "spanevent", "resource", "scope"}));
  EXPECT_EQ(f.Metrics().collection().ContextNames(),
            (std::vector<std::string>{"metric", "datapoint", "resource", "scope"}));
  EXPECT_EQ(f.Logs().collection().ContextNames(), (std::vector<std::string>{"log", "resource", "scope"}));
  EXPECT_EQ(f.Profiles().collection().ContextNames(), (std::vector<std::string>{"profile", "resource", "scope"}));
  EXPECT_TRUE(f.Traces().collection().modified_logging());

  // A failing option ends the construction with its error; later options do not run.
  bool later_ran = false;
  // The first option succeeds, the second fails and the third would set the flag, so a false flag
  // proves that the construction stopped at the second.
  auto c = NewLogParserCollection(f.settings, {WithLogParser(filterktl::StandardLogFuncs()),
                                               [](ktl::ParserCollection<internal::ParsedLogConditions>&) {
                                                 return NewError("refused");
                                               },
                                               [&](ktl::ParserCollection<internal::ParsedLogConditions>&) {
                                                 later_ran = true;
                                                 // An empty Error means success, so this option would
                                                 // not cause a failure of its own if it ran.
                                                 return Error();
                                               }});
  ASSERT_FALSE(c.ok());
  // The whole message is compared, so the option's error has to arrive without added text.
  EXPECT_EQ(c.error().Message(), "refused");
  EXPECT_FALSE(later_ran);
}

}  // namespace
}  // namespace kes::filterprocessor::condition
