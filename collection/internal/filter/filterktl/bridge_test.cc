/*
 * Checks the translation at three levels: the exact text of a statement, the result of the built
 * sequences on small in-memory items, and agreement with shared fixture tables. EvalSpan and
 * EvalLog build one item, run the expression on it and reduce the outcome to skip, keep or an
 * error text, so that tables can compare plain strings. Since true means skip, a matching include
 * reads as keep and a matching exclude as skip.
 */
#include "collection/internal/filter/filterktl/bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "collection/internal/filter/filterset/filterset.h"
#include "collection/internal/filter/filtertest/filtertest.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/ptrace/traces.h"
#include "tools/testmain/status_matchers.h"

namespace kes::filter::filterktl {
namespace {

using filterconfig::Attribute;
using filterconfig::InstrumentationLibrary;
using filterconfig::LogSeverityNumberMatchProperties;
using filterconfig::MatchConfig;
using filterconfig::MatchProperties;
using filterconfig::MetricMatchProperties;

// Returns a side with nothing but its match type set, which CreateStatement requires before it
// looks at any other field. Each test then fills in the fields it needs.
MatchProperties Strict() {
  MatchProperties mp;
  mp.Config.MatchType = "strict";
  return mp;
}
MatchProperties Regexp() {
  MatchProperties mp;
  mp.Config.MatchType = "regexp";
  return mp;
}

// ---- Statements ----

TEST(CreateStatement, Templates) {
  // The whole text is compared, so a change in the order of parts, in spacing or in parentheses
  // fails here even when the meaning stays the same.
  struct Case {
    std::string name;
    MatchProperties mp;
    std::string want;
  };
  std::vector<Case> cases;
  {
    auto mp = Strict();
    // Two services form an "or" list and are wrapped in parentheses, while the single span name
    // stays bare.
    mp.Services = {"a", "b"};
    mp.SpanNames = {"x"};
    cases.push_back({"services and a span name", mp,
                     R"((resource.attributes["service.name"] == "a" or resource.attributes["service.name"] == "b") and name == "x")"});
  }
  {
    auto mp = Regexp();
    mp.SpanKinds = {"SPAN_KIND_SERVER"};
    cases.push_back({"regexp span kind", mp, R"(IsMatch(kind.deprecated_string, "SPAN_KIND_SERVER"))"});
  }
  {
    auto mp = Strict();
    // Library b has no version, so the version list holds one entry and gets no parentheses.
    mp.Libraries = {InstrumentationLibrary{"a", "1"}, InstrumentationLibrary{"b", std::nullopt}};
    cases.push_back({"libraries keep names and versions apart", mp,
                     R"((instrumentation_scope.name == "a" or instrumentation_scope.name == "b") and instrumentation_scope.version == "1")"});
  }
  {
    auto mp = Strict();
    // The integer is guarded by IsInt and the text is not, because just numbers of different kinds
    // can compare equal.
    mp.Attributes = {Attribute{"k1", confmap::Value("v")}, Attribute{"k2", confmap::Value(5)}};
    cases.push_back({"strict attributes", mp,
                     R"(attributes["k1"] == "v" and IsInt(attributes["k2"]) and attributes["k2"] == 5)"});
    // The case above holds its own copy of mp, so switching the match type here does not alter it.
    // As a pattern, 5 becomes the text "5" and loses its guard.
    mp.Config.MatchType = "regexp";
    cases.push_back({"regexp attributes", mp, R"(IsMatch(attributes["k1"], "v") and IsMatch(attributes["k2"], "5"))"});
  }
  {
    auto mp = Strict();
    // The floats lie on both sides of the switch to exponent form: 123456.5 has exponent 5 and
    // stays decimal, while 1000000.0 and 1234567.0 have exponent 6. At the small end 0.25 has
    // exponent -1 and stays decimal, and -1.5e-7 does not. 3.0 and 1000000.0 also need their ".0"
    // added.
    mp.Attributes = {Attribute{"b", confmap::Value(true)}, Attribute{"n", confmap::Value(int64_t{-7})},
                     Attribute{"f", confmap::Value(3.0)}, Attribute{"g", confmap::Value(0.25)},
                     Attribute{"h", confmap::Value(1000000.0)}, Attribute{"i", confmap::Value(-1.5e-7)},
                     Attribute{"j", confmap::Value(123456.5)}, Attribute{"l", confmap::Value(1234567.0)}};
    cases.push_back({"strict literals of every scalar kind", mp,
                     R"(attributes["b"] == true and IsInt(attributes["n"]) and attributes["n"] == -7 and )"
                     R"(IsDouble(attributes["f"]) and attributes["f"] == 3.0 and )"
                     R"(IsDouble(attributes["g"]) and attributes["g"] == 0.25 and )"
                     R"(IsDouble(attributes["h"]) and attributes["h"] == 1.0e+06 and )"
                     R"(IsDouble(attributes["i"]) and attributes["i"] == -1.5e-07 and )"
                     R"(IsDouble(attributes["j"]) and attributes["j"] == 123456.5 and )"
                     R"(IsDouble(attributes["l"]) and attributes["l"] == 1.234567e+06)"});
  }
  {
    auto mp = Strict();
    // One body stays bare, two severity texts are wrapped, and the severity number brings its own
    // parentheses, so the parts can be joined by "and" without changing their grouping.
    mp.Resources = {Attribute{"r", confmap::Value("v")}};
    mp.LogBodies = {"body"};
    mp.LogSeverityTexts = {"INFO", "WARN"};
    mp.LogSeverityNumber = LogSeverityNumberMatchProperties{9, false};
    cases.push_back({"log members in template order", mp,
                     R"(resource.attributes["r"] == "v" and body.string == "body" and )"
                     R"((severity_text == "INFO" or severity_text == "WARN") and )"
                     R"(((severity_number == SEVERITY_NUMBER_UNSPECIFIED and false) or )"
                     R"((severity_number != SEVERITY_NUMBER_UNSPECIFIED and severity_number >= 9)))"});
  }
  {
    auto mp = Strict();
    // Inserted as it is, the first name would close the literal and add a comparison of its own,
    // and the second would take away the closing quote with its last backslash.
    mp.SpanNames = {R"(x" or name != ")", R"(a\)"};
    cases.push_back({"quotes and backslashes are escaped", mp, R"((name == "x\" or name != \"" or name == "a\\"))"});
    mp.Config.MatchType = "regexp";
    // The backslash is doubled in the literal so that the pattern is ^a\.b$ again once KTL has
    // read the string.
    mp.SpanNames = {R"(^a\.b$)"};
    cases.push_back({"regexp keeps its backslashes", mp, R"(IsMatch(name, "^a\\.b$"))"});
  }
  {
    auto mp = Strict();
    // The key holds the characters that would end both the string and the index. In the value a
    // backslash stands before a quote and each is escaped on its own, giving three backslashes and
    // a quote.
    mp.Attributes = {Attribute{R"(k"])", confmap::Value(R"(v\")")}};
    cases.push_back({"attribute keys are escaped too", mp, R"(attributes["k\"]"] == "v\\\"")"});
  }
  // No field is set, so there are no parts and the result is an empty text without an error.
  cases.push_back({"nothing configured", Strict(), ""});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = CreateStatement(c.mp);
    ASSERT_OK(s);
    EXPECT_EQ(*s, c.want);
  }
}

TEST(CreateStatement, Failures) {
  struct Case {
    std::string name;
    MatchProperties mp;
    std::string want;
  };
  std::vector<Case> cases;
  {
    auto mp = Strict();
    // A span name is set as well, so the match type is the one thing wrong with this side.
    mp.Config.MatchType = "Strict";
    mp.SpanNames = {"x"};
    cases.push_back({"match type letter case", mp, filterset::NewUnrecognizedMatchTypeError("Strict").Message()});
    mp.Config.MatchType = "";
    cases.push_back({"empty match type", mp, filterset::NewUnrecognizedMatchTypeError("").Message()});
  }
  // The three floats are refused because they have no digits to write, and null and the list
  // because their kinds have no literal. Both sorts of message begin with the quoted key.
  for (auto [v, want] : std::vector<std::pair<confmap::Value, std::string>>{
           {confmap::Value(std::nan("")), R"(attribute "k": float value NaN cannot be converted to KTL)"},
           {confmap::Value(std::numeric_limits<double>::infinity()),
            R"(attribute "k": float value +Inf cannot be converted to KTL)"},
           {confmap::Value(-std::numeric_limits<double>::infinity()),
            R"(attribute "k": float value -Inf cannot be converted to KTL)"},
           {confmap::Value(), R"(attribute "k": a value of type <nil> cannot be converted to KTL)"},
           {confmap::Value(confmap::List{confmap::Value(1)}),
            R"(attribute "k": a value of type []any cannot be converted to KTL)"},
       }) {
    auto mp = Strict();
    mp.Attributes = {Attribute{"k", v}};
    // The expected message doubles as the case name, so the trace shows which value failed.
    cases.push_back({want, mp, want});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = CreateStatement(c.mp);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.want);
  }
}

// ---- Evaluation ----

// One span with its resource and scope, read through the span context.
struct SpanItem {
  // The defaults describe a complete span, so a case sets just the fields that it is about.
  // Several cases rely on the default name x and the server kind.
  std::string service = "svc";
  std::string name = "x";
  ptrace::SpanKind kind = ptrace::SpanKindServer;
  std::string scope_name = "lib";
  std::string scope_version = "1";
  // The default does nothing but is callable, so EvalSpan can run it without testing for an empty
  // function.
  std::function<void(pcommon::Map)> attributes = [](pcommon::Map) {};
};

// The expression must not be null, because it is called without a test.
std::string EvalSpan(const expr::BoolExprPtr<SpanContext>& e, const SpanItem& item) {
  ptrace::Traces td = ptrace::NewTraces();
  // All three levels are filled because conditions read from each: service.name from the resource,
  // name and version of the library from the scope, and the rest from the span.
  auto rs = td.ResourceSpans().AppendEmpty();
  rs.Resource().Attributes().PutStr("service.name", item.service);
  auto ss = rs.ScopeSpans().AppendEmpty();
  ss.Scope().SetName(item.scope_name);
  ss.Scope().SetVersion(item.scope_version);
  auto span = ss.Spans().AppendEmpty();
  span.SetName(item.name);
  span.SetKind(item.kind);
  item.attributes(span.Attributes());
  auto* t = ktlspan::NewTransformContextPtr(rs, ss, span);
  auto r = e->Eval(Context::Background(), *t);
  // The context is closed before the result is examined, so the early return for an error cannot
  // skip it.
  t->Close();
  if (!r.ok()) return "error: " + r.error().Message();
  return *r ? "skip" : "keep";
}

TEST(NewSpanSkipExprBridge, SkipsOutsideIncludeOrInsideExclude) {
  // The include wants service a or b together with name x, and the exclude hits the default server
  // kind. A span is kept when it passes the first and avoids the second.
  auto include = Strict();
  include.Services = {"a", "b"};
  include.SpanNames = {"x"};
  auto exclude = Regexp();
  exclude.SpanKinds = {"SPAN_KIND_SERVER"};

  struct Case {
    std::string name;
    std::optional<MatchProperties> include, exclude;
    SpanItem item;
    std::string want;
  };
  // With both sides and service a, the include condition is not (true), which is false. The server
  // kind then makes the exclude condition true and the span is skipped, while the client kind
  // leaves both false and it is kept.
  const std::vector<Case> cases = {
      {"include: inside", include, std::nullopt, SpanItem{.service = "a"}, "keep"},
      {"include: other service", include, std::nullopt, SpanItem{.service = "c"}, "skip"},
      {"include: other name", include, std::nullopt, SpanItem{.service = "b", .name = "y"}, "skip"},
      {"exclude: server kind", std::nullopt, exclude, SpanItem{}, "skip"},
      {"exclude: client kind", std::nullopt, exclude, SpanItem{.kind = ptrace::SpanKindClient}, "keep"},
      {"both: inside include, server", include, exclude, SpanItem{.service = "a"}, "skip"},
      {"both: inside include, client", include, exclude, SpanItem{.service = "a", .kind = ptrace::SpanKindClient},
       "keep"},
      {"both: outside include", include, exclude, SpanItem{.service = "c", .kind = ptrace::SpanKindClient}, "skip"},
      {"neither", std::nullopt, std::nullopt, SpanItem{}, "keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = NewSpanSkipExprBridge(MatchConfig{c.include, c.exclude});
    ASSERT_OK(e);
    // Even with neither side set the span bridge gives an object, unlike the metric bridge, which
    // returns null in that case.
    ASSERT_NE(*e, nullptr);
    EXPECT_EQ(EvalSpan(*e, c.item), c.want);
  }
}

TEST(NewSpanSkipExprBridge, LibrariesAndTypedAttributes) {
  // Each configuration here is used as the include side, so keep means that the span matched and
  // skip that it did not.
  auto libs = Strict();
  libs.Libraries = {InstrumentationLibrary{"a", "1"}, InstrumentationLibrary{"b", std::nullopt}};
  auto floats = Strict();
  floats.Attributes = {Attribute{"f", confmap::Value(3.0)}};
  auto ints = Strict();
  ints.Attributes = {Attribute{"i", confmap::Value(3)}};
  auto big = Strict();
  big.Attributes = {Attribute{"f", confmap::Value(1e6)}};
  auto negative = Strict();
  negative.Attributes = {Attribute{"f", confmap::Value(-1.5e-7)}};
  auto lowest = Strict();
  // This value is written as a subtraction in parentheses, so its case checks that KTL computes
  // the same number from it.
  lowest.Attributes = {Attribute{"i", confmap::Value(std::numeric_limits<int64_t>::min())}};
  struct Case {
    std::string name;
    MatchProperties include;
    SpanItem item;
    std::string want;
  };
  // For library b with version 2 the name list holds but the version list fails, so the include is
  // not met. The mixed number cases depend on the type guards, since 3 and 3.0 are equal as
  // numbers. 1e6 + 1 shows that the exponent form still stands for one exact value.
  const std::vector<Case> cases = {
      {"library a version 1", libs, SpanItem{.scope_name = "a", .scope_version = "1"}, "keep"},
      {"library b version 1", libs, SpanItem{.scope_name = "b", .scope_version = "1"}, "keep"},
      {"library b version 2: versions are not paired with names", libs,
       SpanItem{.scope_name = "b", .scope_version = "2"}, "skip"},
      {"float 3.0 matches a double", floats, SpanItem{.attributes = [](pcommon::Map m) { m.PutDouble("f", 3.0); }},
       "keep"},
      {"float 3.0 never equals an int 3", floats, SpanItem{.attributes = [](pcommon::Map m) { m.PutInt("f", 3); }},
       "skip"},
      {"int 3 matches an int", ints, SpanItem{.attributes = [](pcommon::Map m) { m.PutInt("i", 3); }}, "keep"},
      {"int 3 never equals a double 3.0", ints, SpanItem{.attributes = [](pcommon::Map m) { m.PutDouble("i", 3.0); }},
       "skip"},
      {"float 1e6 with an exponent", big, SpanItem{.attributes = [](pcommon::Map m) { m.PutDouble("f", 1e6); }},
       "keep"},
      {"float 1e6 against 1e6 + 1", big,
       SpanItem{.attributes = [](pcommon::Map m) { m.PutDouble("f", 1e6 + 1); }}, "skip"},
      {"negative float", negative, SpanItem{.attributes = [](pcommon::Map m) { m.PutDouble("f", -1.5e-7); }},
       "keep"},
      {"lowest int64", lowest,
       SpanItem{.attributes = [](pcommon::Map m) { m.PutInt("i", std::numeric_limits<int64_t>::min()); }}, "keep"},
      {"int 3 is not the text 3", ints, SpanItem{.attributes = [](pcommon::Map m) { m.PutStr("i", "3"); }}, "skip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = NewSpanSkipExprBridge(MatchConfig{c.include, std::nullopt});
    ASSERT_OK(e);
    EXPECT_EQ(EvalSpan(*e, c.item), c.want);
  }
}

// A configured value cannot change the condition: it only ever matches the exact text.
TEST(NewSpanSkipExprBridge, ValuesCannotChangeTheCondition) {
  // The texts hold quotes, a function call, a trailing backslash, a backslash before a quote and a
  // line break. If one of them ended its literal early and added "or true", the exclude side would
  // skip unrelated spans.
  const std::vector<std::string> attacks = {
      R"(x" or name != ")",
      R"x(x") or true or IsMatch(name, ")x",
      R"(x\)",
      R"(x\" or true or \")",
      "x\" or true\n or \"",
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack);
    auto exclude = Strict();
    exclude.SpanNames = {attack};
    // The text is used as span name, attribute key and attribute value at once. The parts are
    // joined by "and", so the skip expected below needs all three to match exactly.
    exclude.Attributes = {Attribute{attack, confmap::Value(attack)}};
    auto e = NewSpanSkipExprBridge(MatchConfig{std::nullopt, exclude});
    ASSERT_OK(e);
    EXPECT_EQ(EvalSpan(*e, SpanItem{.name = "other"}), "keep");
    // A literal cut off after its first letter would match this name.
    EXPECT_EQ(EvalSpan(*e, SpanItem{.name = "x"}), "keep");
    EXPECT_EQ(EvalSpan(*e, SpanItem{.name = attack,
                                    .attributes = [&](pcommon::Map m) { m.PutStr(attack, attack); }}),
              "skip");
    // The same as a service name and through regexp templates: only the exact text matches.
    auto regexp = Regexp();
    // Read as patterns, some texts cannot compile: the second has unbalanced parentheses and the
    // third ends in a lone backslash. The build then has to fail while the condition is parsed.
    regexp.Services = {attack};
    e = NewSpanSkipExprBridge(MatchConfig{std::nullopt, regexp});
    if (e.ok()) {  // some attack texts are not valid regular expressions
      EXPECT_EQ(EvalSpan(*e, SpanItem{.service = "other"}), "keep");
    } else {
      EXPECT_NE(e.error().Message().find("unable to parse KTL condition"), std::string::npos) << e.error().Message();
    }
  }
}

// Every ASCII character, alone and between quotes and backslashes, matches only itself.
TEST(NewSpanSkipExprBridge, EveryAsciiTextMatchesOnlyItself) {
  // The zero character is left out; 1 to 127 takes in the control characters, the quote and the
  // backslash.
  for (int c = 1; c < 128; ++c) {
    // The longer form puts a backslash and a quote before the character and a quote and a
    // backslash after it, so its last backslash stands right before the closing quote of the
    // literal.
    for (const std::string& name : {std::string(1, static_cast<char>(c)),
                                    std::string("\\\"") + static_cast<char>(c) + "\"\\"}) {
      SCOPED_TRACE(testing::PrintToString(name));
      auto exclude = Strict();
      exclude.SpanNames = {name};
      auto e = NewSpanSkipExprBridge(MatchConfig{std::nullopt, exclude});
      ASSERT_OK(e);
      EXPECT_EQ(EvalSpan(*e, SpanItem{.name = name}), "skip");
      // A longer name and an empty one have to be kept, which shows that the whole text is
      // compared and not a prefix.
      EXPECT_EQ(EvalSpan(*e, SpanItem{.name = name + "x"}), "keep");
      EXPECT_EQ(EvalSpan(*e, SpanItem{.name = ""}), "keep");
    }
  }
}

TEST(NewSpanSkipExprBridge, RegexpKeepsBackslashes) {
  // If the backslash were lost on the way, the bare dot would match any character and axb would be
  // skipped as well.
  auto exclude = Regexp();
  exclude.SpanNames = {R"(^a\.b$)"};
  auto e = NewSpanSkipExprBridge(MatchConfig{std::nullopt, exclude});
  ASSERT_OK(e);
  EXPECT_EQ(EvalSpan(*e, SpanItem{.name = "a.b"}), "skip");
  EXPECT_EQ(EvalSpan(*e, SpanItem{.name = "axb"}), "keep");
}

// The wrong match type stops the translation itself, while the empty statement and the broken
// pattern are found later, when the condition text is parsed.
TEST(NewSpanSkipExprBridge, Failures) {
  auto upper = Strict();
  upper.Config.MatchType = "Strict";
  upper.SpanNames = {"x"};
  auto e = NewSpanSkipExprBridge(MatchConfig{upper, std::nullopt});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), filterset::NewUnrecognizedMatchTypeError("Strict").Message());

  // A side with nothing translatable gives a condition KTL refuses.
  e = NewSpanSkipExprBridge(MatchConfig{Strict(), std::nullopt});
  ASSERT_FALSE(e.ok());
  // rfind with position 0 tests just the start of the message, so the parser's own explanation
  // after it may vary.
  EXPECT_EQ(e.error().Message().rfind("unable to parse KTL condition \"not ()\": ", 0), 0u) << e.error().Message();

  auto bad_regexp = Regexp();
  bad_regexp.SpanNames = {"("};
  e = NewSpanSkipExprBridge(MatchConfig{std::nullopt, bad_regexp});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message().rfind(R"x(unable to parse KTL condition "IsMatch(name, \"(\")": )x", 0), 0u)
      << e.error().Message();
}

// Works like EvalSpan for one log record. The body is stored as a string because the translated
// condition reads body.string.
std::string EvalLog(const expr::BoolExprPtr<LogContext>& e, std::string_view body, std::string_view severity_text,
                    plog::SeverityNumber number) {
  plog::Logs ld = plog::NewLogs();
  auto rl = ld.ResourceLogs().AppendEmpty();
  auto sl = rl.ScopeLogs().AppendEmpty();
  auto lr = sl.LogRecords().AppendEmpty();
  lr.Body().SetStr(body);
  lr.SetSeverityText(severity_text);
  lr.SetSeverityNumber(number);
  auto* t = ktllog::NewTransformContextPtr(rl, sl, lr);
  auto r = e->Eval(Context::Background(), *t);
  t->Close();
  if (!r.ok()) return "error: " + r.error().Message();
  return *r ? "skip" : "keep";
}

TEST(NewLogSkipExprBridge, SeverityBodiesAndValidation) {
  auto include = Strict();
  // Info reaches the minimum of 9 and Debug stays below it. An unspecified number is not compared
  // with the minimum; the false flag rejects it.
  include.LogSeverityNumber = LogSeverityNumberMatchProperties{9, false};
  auto e = NewLogSkipExprBridge(MatchConfig{include, std::nullopt});
  ASSERT_OK(e);
  EXPECT_EQ(EvalLog(*e, "b", "", plog::SeverityNumberInfo), "keep");
  EXPECT_EQ(EvalLog(*e, "b", "", plog::SeverityNumberDebug), "skip");
  EXPECT_EQ(EvalLog(*e, "b", "", plog::SeverityNumberUnspecified), "skip");
  include.LogSeverityNumber->MatchUndefined = true;
  // The flag is written into the condition as the word true or false, so changing it takes effect
  // only when the expression is built again.
  e = NewLogSkipExprBridge(MatchConfig{include, std::nullopt});
  ASSERT_OK(e);
  EXPECT_EQ(EvalLog(*e, "b", "", plog::SeverityNumberUnspecified), "keep");

  auto exclude = Regexp();
  // Body and severity text are joined by "and", so the exclude needs both. Each of the two kept
  // records misses one of them.
  exclude.LogBodies = {"^drop"};
  exclude.LogSeverityTexts = {"DEBUG"};
  e = NewLogSkipExprBridge(MatchConfig{std::nullopt, exclude});
  ASSERT_OK(e);
  EXPECT_EQ(EvalLog(*e, "drop me", "DEBUG", plog::SeverityNumberDebug), "skip");
  EXPECT_EQ(EvalLog(*e, "keep me", "DEBUG", plog::SeverityNumberDebug), "keep");
  EXPECT_EQ(EvalLog(*e, "drop me", "INFO", plog::SeverityNumberInfo), "keep");

  auto spans_only = Strict();
  // The log bridge validates the side before translating it, so the span name gives this error and
  // no condition.
  spans_only.SpanNames = {"x"};
  e = NewLogSkipExprBridge(MatchConfig{spans_only, std::nullopt});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "services, span_names, span_kinds and metric_names are not valid for log records");
}

TEST(NewResourceSkipExprBridge, ResourcesAreTheResourceOwnAttributes) {
  auto include = Strict();
  include.Resources = {Attribute{"k", confmap::Value("v")}};
  // CreateStatement on its own keeps the resource path; it is the resource bridge that moves the
  // list to attributes before translating.
  EXPECT_EQ(*CreateStatement(include), R"(resource.attributes["k"] == "v")");
  auto e = NewResourceSkipExprBridge(MatchConfig{include, std::nullopt});
  ASSERT_OK(e);
  // The boolean is the expected skip result: v meets the include and gives false, while w lies
  // outside it and gives true.
  for (auto [value, want] : std::vector<std::pair<std::string, bool>>{{"v", false}, {"w", true}}) {
    plog::Logs ld = plog::NewLogs();
    auto rl = ld.ResourceLogs().AppendEmpty();
    rl.Resource().Attributes().PutStr("k", value);
    auto* t = ktlresource::NewTransformContextPtr(rl.Resource(), rl);
    auto r = (*e)->Eval(Context::Background(), *t);
    t->Close();
    ASSERT_OK(r);
    EXPECT_EQ(*r, want) << value;
  }
}

TEST(NewMetricSkipExprBridge, NamesExpressionsAndNoExpression) {
  // Returns an optional because the bridge takes each side as one. Expressions may be left out, as
  // most cases use names.
  auto metric = [](std::string type, std::vector<std::string> names, std::vector<std::string> expressions = {}) {
    MetricMatchProperties mp;
    mp.MatchType = std::move(type);
    mp.MetricNames = std::move(names);
    mp.Expressions = std::move(expressions);
    return std::optional<MetricMatchProperties>(mp);
  };
  // Gives a C string, which is why the results are compared with EXPECT_STREQ and not as pointers.
  // An evaluation error is reported by EXPECT_OK and then reads as keep, so it fails the test
  // either way.
  auto eval = [](const expr::BoolExprPtr<MetricContext>& e, const std::string& name) {
    pmetric::Metrics md = pmetric::NewMetrics();
    auto rm = md.ResourceMetrics().AppendEmpty();
    auto sm = rm.ScopeMetrics().AppendEmpty();
    auto m = sm.Metrics().AppendEmpty();
    m.SetName(name);
    auto* t = ktlmetric::NewTransformContextPtr(rm, sm, m);
    auto r = e->Eval(Context::Background(), *t);
    t->Close();
    EXPECT_OK(r);
    return r.ok() && *r ? "skip" : "keep";
  };

  // The two names are alternatives, so m1 alone meets the include and m3 meets neither.
  auto e = NewMetricSkipExprBridge(metric("strict", {"m1", "m2"}), std::nullopt);
  ASSERT_OK(e);
  EXPECT_STREQ(eval(*e, "m1"), "keep");
  EXPECT_STREQ(eval(*e, "m3"), "skip");

  // Letter case of the metric match type does not matter here: anything but regexp and expr is strict.
  e = NewMetricSkipExprBridge(std::nullopt, metric("Strict", {"a.b"}));
  ASSERT_OK(e);
  EXPECT_STREQ(eval(*e, "a.b"), "skip");
  EXPECT_STREQ(eval(*e, "axb"), "keep");
  // The pattern gives the same results as the strict name above, because its dot is escaped and
  // the anchors demand the whole name.
  e = NewMetricSkipExprBridge(std::nullopt, metric("regexp", {R"(^a\.b$)"}));
  ASSERT_OK(e);
  EXPECT_STREQ(eval(*e, "a.b"), "skip");
  EXPECT_STREQ(eval(*e, "axb"), "keep");

  e = NewMetricSkipExprBridge(metric("expr", {}, {"MetricName == 'a'"}), std::nullopt);
  ASSERT_FALSE(e.ok());
  // The start and the end of the message are checked separately, which leaves the pointer to the
  // documentation between them free to change.
  EXPECT_EQ(e.error().Message().rfind("expressions configuration cannot be converted to KTL - see ", 0), 0u);
  EXPECT_TRUE(e.error().Message().ends_with(" for KTL configuration"));

  // For the type expr just the expressions count. There are none, so the side gives no condition
  // and its name has no effect.
  e = NewMetricSkipExprBridge(metric("expr", {"ignored"}), std::nullopt);
  ASSERT_OK(e);
  EXPECT_EQ(*e, nullptr);
  e = NewMetricSkipExprBridge(std::nullopt, std::nullopt);
  ASSERT_OK(e);
  EXPECT_EQ(*e, nullptr);
  // Both sides are present but neither lists a name, so the result is the same null pointer as
  // with no sides at all.
  e = NewMetricSkipExprBridge(metric("strict", {}), metric("regexp", {}));
  ASSERT_OK(e);
  EXPECT_EQ(*e, nullptr);
}

// ---- The shared fixture table: the bridge skips exactly what the legacy matchers skip ----

TEST(BridgeAgreesWithLegacyMatchers, Spans) {
  // Decoding, building and evaluating are asserted one after the other, so a failing row shows at
  // which stage it broke. The whole outcome is compared, so a span skipped without cause fails the
  // row as much as one that was missed.
  for (const auto& c : filtertest::SpanSkipCases()) {
    SCOPED_TRACE(c.name);
    auto mc = filtertest::DecodeYAML<MatchConfig>(c.yaml);
    ASSERT_OK(mc);
    auto e = NewSpanSkipExprBridge(*mc);
    ASSERT_OK(e);
    auto skipped = filtertest::SkippedSpans(*e);
    ASSERT_OK(skipped);
    EXPECT_EQ(*skipped, c.skipped);
  }
}

TEST(BridgeAgreesWithLegacyMatchers, Logs) {
  for (const auto& c : filtertest::LogSkipCases()) {
    SCOPED_TRACE(c.name);
    auto mc = filtertest::DecodeYAML<MatchConfig>(c.yaml);
    ASSERT_OK(mc);
    // This bridge also validates the configuration, so a row has to be valid for log records or it
    // fails here before anything is evaluated.
    auto e = NewLogSkipExprBridge(*mc);
    ASSERT_OK(e);
    auto skipped = filtertest::SkippedLogs(*e);
    ASSERT_OK(skipped);
    EXPECT_EQ(*skipped, c.skipped);
  }
}

TEST(BridgeAgreesWithLegacyMatchers, Metrics) {
  for (const auto& c : filtertest::MetricSkipCases()) {
    SCOPED_TRACE(c.name);
    // The metric bridge takes its two sides as separate arguments and has its own side type, so
    // the YAML is decoded into a separate configuration type and then split.
    auto mc = filtertest::DecodeYAML<filtertest::MetricMatchConfig>(c.yaml);
    ASSERT_OK(mc);
    auto e = NewMetricSkipExprBridge(mc->Include, mc->Exclude);
    ASSERT_OK(e);
    // For a row that gives no condition the expression is null, and it is passed on as it stands.
    auto skipped = filtertest::SkippedMetrics(*e);
    ASSERT_OK(skipped);
    EXPECT_EQ(*skipped, c.skipped);
  }
}

}  // namespace
}  // namespace kes::filter::filterktl
