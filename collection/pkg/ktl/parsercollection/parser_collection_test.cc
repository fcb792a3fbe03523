/*
 * Drives a parser collection through its public operations and compares outcomes as text. The
 * result type is a small record filled by one generic converter, so a test can tell which
 * registration handled a group, what texts it received after any rewriting, which getter it saw
 * and which error mode was set. The fixture must build its settings first, because parsers and
 * collections take their logger from them; it then supplies test, resource and scope parsers and a
 * ready four-context collection. A formatter turns a result into "label: text | text" or "error:
 * message", which makes exact messages part of the contract checked here.
 */
#include "collection/pkg/ktl/parsercollection/parser_collection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collection/pkg/ktl/contexts/internal/ctxtest/ctxtest.h"
#include "collection/pkg/ktl/contexts/ktlkescol/ktlkescol.h"
#include "collection/pkg/ktl/contexts/ktlresource/ktlresource.h"
#include "collection/pkg/ktl/contexts/ktlscope/ktlscope.h"
#include "collection/pkg/ktl/contexts/ktlspan/ktlspan.h"
#include "collection/pkg/ktl/contexts/ktlspanevent/ktlspanevent.h"
#include "collection/pkg/ktl/ktltest/ktltest.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktl {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using SpanLike = ktltest::TransformContext;
using ResourceK = ktlresource::TransformContext;
using ScopeK = ktlscope::TransformContext;

// What a converter saw: its label, the texts it was handed parsed, the getter and the error mode.
struct Parsed {
  // Label given to the recorder, usually the registered context name; two registrations under one
  // name use different labels to show which record answered.
  std::string converter;
  // The parsed statements or conditions printed back, so a path prefixed during the operation
  // appears here in its rewritten form.
  std::vector<std::string> texts;
  // Kept for identity comparison only and never dereferenced; it may outlive the getter, which is
  // often a temporary in the calling expression.
  const void* getter = nullptr;
  // Empty when no option set a mode, which differs from holding a default mode.
  std::optional<ErrorMode> mode;
};
using Collection = ParserCollection<Parsed>;

// A converter for statements or conditions of any context that records what it saw.
auto Recorder(std::string label) {
  // The generic getter and parsed parameters let one lambda fit both the statement and the
  // condition converter signatures, for any context type. The label is captured by value because
  // the converter is stored in the collection and runs long after this call returned.
  return [label](const Collection& c, const auto& getter, auto parsed) -> Result<Parsed> {
    // The address is that of the getter interface the converter was called with. DefaultKTLGetter
    // has three such bases, so its condition part need not have the same address as the whole
    // object. The error mode is read from the collection at call time, not when the converter was
    // registered.
    Parsed out{label, {}, &getter, c.error_mode()};
    // Printing the parsed form rather than the getter's texts is what makes prefixing visible,
    // since the getter still returns the texts as the caller wrote them.
    for (const auto& p : parsed) out.texts.push_back(p.String());
    return out;
  };
}

// Path context names of the span, span event and log contexts; the test context reads their
// paths (it resolves a path by its field names).
const std::vector<std::string> kSpanNames = {"span", "resource", "instrumentation_scope", "scope", "kescol"};
// Has "span" among its names while kSpanNames lacks "spanevent". That one-way acceptance makes
// "spanevent" a lower context of "span" and not the reverse.
const std::vector<std::string> kSpanEventNames = {"spanevent", "span",  "resource",
                                                  "instrumentation_scope", "scope", "kescol"};
// The order matters: the parser lists its suggestions for a path without a context in this order,
// and ConvertersReceiveTheCallersGetter compares that message word for word.
const std::vector<std::string> kLogNames = {"log", "instrumentation_scope", "scope", "resource", "kescol"};

// Registers the context with statement and condition converters that record under its name.
template <class K>
ParserCollectionOption<Parsed> RecordedContext(const std::string& name, const Parser<K>& parser) {
  // K is deduced from the parser, so the same helper serves the test, span, resource, scope and
  // collector contexts. The value-expression slot stays empty, which several tests rely on to get
  // the "no configured converter" message naming the chosen context.
  return WithParserCollectionContext<Parsed>(
      name, parser, {WithStatementConverter<K, Parsed>(Recorder(name)), WithConditionConverter<K, Parsed>(Recorder(name))});
}

// Shared setup: settings whose logger writes to an in-memory observer, and parsers made from those
// settings. The parser factories return values, so they check with EXPECT_OK, as the fatal ASSERT
// form works only in functions returning void.
struct Fixture {
  Fixture() {
    // Info level is enough here because the report of rewritten paths is an info entry.
    auto [core, observed] = log::NewObserver(log::Level::kInfo);
    logs = observed;
    settings.Logger = log::Logger(core);
  }

  // The names become the parser's accepted path contexts. An empty list gives a parser with none,
  // which registration then refuses under whatever name is tried.
  ktltest::Parser TestParser(const std::vector<std::string>& names) const {
    auto p = ktltest::NewParser(settings, names);
    EXPECT_OK(p);
    return *p;
  }
  ktlresource::Parser ResourceParser() const {
    // Path context names have to be switched on, because registration accepts a name only if the
    // parser reports it as one of its own.
    auto p = ktlresource::NewParser(ctxtest::Functions<ResourceK>(), settings, {ktlresource::EnablePathContextNames()});
    EXPECT_OK(p);
    return *p;
  }
  ktlscope::Parser ScopeParser() const {
    // With names enabled this parser accepts "scope" but not "instrumentation_scope", a difference
    // the Registration test depends on.
    auto p = ktlscope::NewParser(ctxtest::Functions<ScopeK>(), settings, {ktlscope::EnablePathContextNames()});
    EXPECT_OK(p);
    return *p;
  }

  // The contexts of the trace pipeline: "span", "spanevent", "resource" and "scope" in this order,
  // each with statement and condition converters, after the given options.
  Collection Traces(std::vector<ParserCollectionOption<Parsed>> options = {}) const {
    // Registration order is observable: it fixes the order of ContextNames, of every lower-context
    // list and of the names printed in messages. Caller options come first in the list, so they
    // are applied before any context exists.
    options.push_back(RecordedContext("span", TestParser(kSpanNames)));
    options.push_back(RecordedContext("spanevent", TestParser(kSpanEventNames)));
    options.push_back(RecordedContext("resource", ResourceParser()));
    options.push_back(RecordedContext("scope", ScopeParser()));
    auto c = NewParserCollection<Parsed>(settings, options);
    EXPECT_OK(c);
    return *c;
  }

  component::TelemetrySettings settings;
  // Collects entries for the life of the fixture, so a table test that checks logging needs a new
  // fixture for each case.
  std::shared_ptr<log::ObservedLogs> logs;
};

// "converter: text | text" or "error: <message>".
std::string Show(const Result<Parsed>& r) {
  // Handles failure first, since the value may be read only from a successful result. The "error:
  // " prefix keeps a failure from being mistaken for a converter label.
  if (!r.ok()) return "error: " + r.error().Message();
  std::string out = r->converter + ":";
  // The separator is chosen by index: label "log" with texts a and b gives "log: a | b", while no
  // texts leaves just "log:" without a trailing space.
  for (size_t i = 0; i < r->texts.size(); ++i) out += (i == 0 ? " " : " | ") + r->texts[i];
  return out;
}

TEST(ParserCollectionTest, LowerContextsOfTheTracePipeline) {
  Fixture f;
  Collection c = f.Traces();
  EXPECT_THAT(c.ContextNames(), ElementsAre("span", "spanevent", "resource", "scope"));
  // Each registration adds its name under every other name its parser accepts. "span", "spanevent"
  // and "scope" all read resource paths, so they appear in that order; "resource" is left out of
  // its own list.
  EXPECT_THAT(c.GetLowerContexts("resource"), ElementsAre("span", "spanevent", "scope"));
  EXPECT_THAT(c.GetLowerContexts("scope"), ElementsAre("span", "spanevent"));
  // A list can exist for a name nobody registered: the two span parsers accept
  // "instrumentation_scope" paths, and that alone creates the entry.
  EXPECT_THAT(c.GetLowerContexts("instrumentation_scope"), ElementsAre("span", "spanevent"));
  EXPECT_THAT(c.GetLowerContexts("span"), ElementsAre("spanevent"));
  EXPECT_THAT(c.GetLowerContexts("kescol"), ElementsAre("span", "spanevent", "resource", "scope"));
  // No other registered parser reads "spanevent" paths, so the lookup finds no entry and yields an
  // empty list rather than an error.
  EXPECT_THAT(c.GetLowerContexts("spanevent"), IsEmpty());
  // Str is a function of the span contexts only: the lower contexts of "resource" are tried most
  // specific first, so the span event context answers, every time.
  const auto group = NewStatementsGetter({R"(set(resource.attributes["a"], Str()))"});
  EXPECT_EQ(Show(c.ParseStatements(group)), R"(spanevent: set(resource.attributes["a"], Str()))");
  // The same group is parsed twice, and the list is compared again afterwards, because the
  // inferrer and the collection share one lower-context map. Ranking candidates during inference
  // must work on a copy; reordering the shared list would change later answers.
  EXPECT_EQ(Show(c.ParseStatements(group)), R"(spanevent: set(resource.attributes["a"], Str()))");
  EXPECT_THAT(c.GetLowerContexts("resource"), ElementsAre("span", "spanevent", "scope"));
}

// The same with the span, span event, resource and scope contexts themselves.
TEST(ParserCollectionTest, TracePipelineContexts) {
  // Uses the context parsers' own name lists instead of the hand-written ones, so the
  // lower-context expectations below also check that those lists agree with the fixture's.
  Fixture f;
  auto span = ktlspan::NewParser(ctxtest::Functions<ktlspan::TransformContext>(), f.settings,
                                 {ktlspan::EnablePathContextNames()});
  auto spanevent = ktlspanevent::NewParser(ctxtest::Functions<ktlspanevent::TransformContext>(), f.settings,
                                           {ktlspanevent::EnablePathContextNames()});
  ASSERT_OK(span);
  ASSERT_OK(spanevent);
  auto c = NewParserCollection<Parsed>(
      f.settings, {RecordedContext("span", *span), RecordedContext("spanevent", *spanevent),
                   RecordedContext("resource", f.ResourceParser()), RecordedContext("scope", f.ScopeParser())});
  ASSERT_OK(c);
  EXPECT_THAT(c->GetLowerContexts("resource"), ElementsAre("span", "spanevent", "scope"));
  EXPECT_THAT(c->GetLowerContexts("scope"), ElementsAre("span", "spanevent"));
  EXPECT_THAT(c->GetLowerContexts("instrumentation_scope"), ElementsAre("span", "spanevent"));
  EXPECT_THAT(c->GetLowerContexts("span"), ElementsAre("spanevent"));
  EXPECT_THAT(c->GetLowerContexts("kescol"), ElementsAre("span", "spanevent", "resource", "scope"));
  EXPECT_THAT(c->GetLowerContexts("spanevent"), IsEmpty());

  EXPECT_EQ(Show(c->ParseStatements(NewStatementsGetter({R"(set(span.name, "x"))"}))), R"(span: set(span.name, "x"))");
  // The statement alone would go to "span". The condition names the more specific "spanevent",
  // whose parser also reads span paths, so the statement moves there and is parsed unchanged.
  EXPECT_EQ(Show(c->ParseStatements(NewStatementsGetter({R"(set(span.name, "x"))"}),
                                    {WithContextInferenceConditions({R"(spanevent.name == "e")"})})),
            R"(spanevent: set(span.name, "x"))");
  EXPECT_EQ(Show(c->ParseConditions(NewConditionsGetter({"span.kind == SPAN_KIND_SERVER"}))),
            "span: span.kind == SPAN_KIND_SERVER");
  // Prefixing touches only paths: attributes["x"] and name both gain "span.", while the function
  // name set is left alone.
  EXPECT_EQ(Show(c->ParseStatementsWithContext("span", NewStatementsGetter({R"(set(attributes["x"], name))"}), true)),
            R"(span: set(span.attributes["x"], span.name))");
  // The resource parser knows no enum symbol; of its lower contexts the span event one comes first
  // (value expressions have no converter, so the message names the inferred context).
  EXPECT_EQ(Show(c->ParseValueExpressions(DefaultKTLGetter({R"([resource.attributes["k"], SPAN_KIND_SERVER])"}))),
            R"(error: context "spanevent" has no configured converter for value expressions: )"
            R"([[resource.attributes["k"], SPAN_KIND_SERVER]])");
  // No lower context knows this symbol either, so the error keeps naming "resource", the context
  // taken from the path. Value expressions return the inferrer's error without wrapping it.
  EXPECT_EQ(Show(c->ParseValueExpressions(DefaultKTLGetter({R"([resource.attributes["k"], SPAN_KIND_NOPE])"}))),
            R"(error: inferred context "resource" does not support the enum symbol "SPAN_KIND_NOPE")");
}

// The routing connector's contexts: the collector context ranks below every listed one.
TEST(ParserCollectionTest, CollectorContextRanksLast) {
  Fixture f;
  auto kescol = ktlkescol::NewParser(ctxtest::Functions<ktlkescol::TransformContext>(), f.settings,
                                     {ktlkescol::EnablePathContextNames()});
  ASSERT_OK(kescol);
  // The collector context is registered first on purpose: if order of registration decided the
  // ranking, it would win the mixed group below.
  auto c = NewParserCollection<Parsed>(
      f.settings, {RecordedContext("kescol", *kescol),
                   RecordedContext("resource", f.ResourceParser()), RecordedContext("span", f.TestParser(kSpanNames))});
  ASSERT_OK(c);
  EXPECT_THAT(c->GetLowerContexts("kescol"), ElementsAre("resource", "span"));
  // With only a kescol path, "kescol" itself is chosen although it has lower contexts. Those are
  // consulted only when the named context lacks a function or enum symbol the group uses.
  EXPECT_EQ(Show(c->ParseStatements(NewStatementsGetter({R"(set(kescol.cache["a"], "b"))"}))),
            R"(kescol: set(kescol.cache["a"], "b"))");
  // Names two contexts at once. "resource" outranks "kescol", and the resource parser accepts
  // kescol paths, so the where clause parses there too.
  const std::string routed = R"(set(resource.attributes["a"], "b") where kescol.client.addr == "1.2.3.4")";
  EXPECT_EQ(Show(c->ParseStatements(NewStatementsGetter({routed}))), "resource: " + routed);
}

TEST(ParserCollectionTest, Registration) {
  Fixture f;
  bool later_applied = false;
  // A marker placed after each failing option; if it ever runs, construction went on past the
  // first failure.
  const ParserCollectionOption<Parsed> later = [&](Collection&) {
    later_applied = true;
    return Error();
  };
  struct Case {
    std::string name;
    std::vector<ParserCollectionOption<Parsed>> options;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"name the parser does not accept",
       {WithParserCollectionContext<Parsed>("log", f.TestParser(kSpanNames)), later},
       R"(context "log" must be a valid "ktl.Parser[ktltest.TransformContext]" path context name)"},
      {"parser without path context names",
       {WithParserCollectionContext<Parsed>("span", f.TestParser({})), later},
       R"(context "span" must be a valid "ktl.Parser[ktltest.TransformContext]" path context name)"},
      {"instrumentation_scope is not a scope parser name",
       {WithParserCollectionContext<Parsed>("instrumentation_scope", f.ScopeParser()), later},
       R"(context "instrumentation_scope" must be a valid "ktl.Parser[ktlscope.TransformContext]" path context name)"},
      {"an option's own error", {[](Collection&) { return NewError("boom"); }, later}, "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so a marker set by an earlier case cannot affect this one.
    later_applied = false;
    auto pc = NewParserCollection<Parsed>(f.settings, c.options);
    ASSERT_FALSE(pc.ok());
    // The whole message is compared, since the option's error is returned as it is, without a note
    // about which option failed.
    EXPECT_EQ(pc.error().Message(), c.want_err);
    EXPECT_FALSE(later_applied);
  }
}

// A parser's other path context names are accepted: "resource" groups then go to the span parser.
TEST(ParserCollectionTest, OtherNameOfAParser) {
  Fixture f;
  auto c = NewParserCollection<Parsed>(
      f.settings, {WithParserCollectionContext<Parsed>(
                      "resource", f.TestParser(kSpanNames), {WithStatementConverter<SpanLike, Parsed>(Recorder("span parser"))})});
  ASSERT_OK(c);
  // The record is found by its registered name, but what it can parse is decided by its parser.
  // With prefixing off, the span path goes through the parser registered as "resource" as written.
  EXPECT_EQ(Show(c->ParseStatementsWithContext("resource", NewStatementsGetter({"set(span.name, Str())"}), false)),
            "span parser: set(span.name, Str())");
  // The relation follows the parser's accepted names, not a fixed hierarchy: registering this
  // parser as "resource" puts "resource" under "span", the reverse of the usual arrangement.
  EXPECT_THAT(c->GetLowerContexts("span"), ElementsAre("resource"));
}

TEST(ParserCollectionTest, SameNameTwice) {
  Fixture f;
  auto c = NewParserCollection<Parsed>(
      f.settings,
      {WithParserCollectionContext<Parsed>("span", f.TestParser(kSpanNames),
                                           {WithStatementConverter<SpanLike, Parsed>(Recorder("first"))}),
       WithParserCollectionContext<Parsed>("scope", f.ScopeParser()),
       WithParserCollectionContext<Parsed>("span", f.TestParser(kSpanNames),
                                           {WithStatementConverter<SpanLike, Parsed>(Recorder("second"))})});
  ASSERT_OK(c);
  // The second "span" registration replaces the record in its slot, so the name is listed once and
  // stays ahead of "scope".
  EXPECT_THAT(c->ContextNames(), ElementsAre("span", "scope"));
  // Lower-context lists are appended to without a duplicate check: span, then scope, then span
  // again. Code reading such a list has to cope with repeats.
  EXPECT_THAT(c->GetLowerContexts("resource"), ElementsAre("span", "scope", "span"));
  EXPECT_EQ(Show(c->ParseStatements(NewStatementsGetter({R"(set(span.name, "x"))"}))), R"(second: set(span.name, "x"))");
}

TEST(ParserCollectionTest, EmptyCollectionRefusesEveryGroup) {
  Fixture f;
  auto c = NewParserCollection<Parsed>(f.settings);
  ASSERT_OK(c);
  EXPECT_THAT(c->ContextNames(), IsEmpty());
  EXPECT_FALSE(c->error_mode().has_value());
  EXPECT_FALSE(c->modified_logging());
  // One object offers all three getters, so the same text can be sent to each operation. It is a
  // condition, yet no syntax error arises for statements because the context lookup fails before
  // parsing starts.
  const DefaultKTLGetter group({R"(span.name == "x")"});
  // Prefixing is requested but never attempted, as the unknown name is rejected first. These
  // messages print texts raw, whereas the inference messages further down quote and escape them.
  EXPECT_EQ(Show(c->ParseStatementsWithContext("span", group, true)),
            R"(error: unknown context "span" for statements: [span.name == "x"])");
  EXPECT_EQ(Show(c->ParseConditionsWithContext("span", group, true)),
            R"(error: unknown context "span" for conditions: [span.name == "x"])");
  EXPECT_EQ(Show(c->ParseValueExpressionsWithContext("span", group, false)),
            R"(error: unknown context "span" for value expressions: [span.name == "x"])");
  // The group calls set, so inference has to ask a candidate whether it knows that function and
  // fails as "span" has none. The statement form wraps that failure with the names, texts and
  // conditions.
  EXPECT_EQ(Show(c->ParseStatements(NewStatementsGetter({R"(set(span.name, "x"))"}))),
            R"~(error: unable to infer a valid context ([]) from statements ["set(span.name, \"x\")"] and conditions [])~"
            R"(: inferred context "span" is not a valid candidate)");
  // No function or enum symbol is involved here, so inference yields "span" and the refusal comes
  // from the check against the registered names instead, with a different message.
  EXPECT_EQ(Show(c->ParseConditions(group)),
            R"(error: context "span" inferred from the conditions ["span.name == \"x\""] is not a supported context: [])");
  EXPECT_EQ(Show(c->ParseValueExpressions(DefaultKTLGetter({"span.name"}))),
            R"(error: context "span" inferred from the expressions ["span.name"] is not a supported context: [])");
}

TEST(ParserCollectionTest, MissingConverters) {
  Fixture f;
  auto c = NewParserCollection<Parsed>(
      f.settings, {WithParserCollectionContext<Parsed>("span", f.TestParser(kSpanNames),
                                                       {WithConditionConverter<SpanLike, Parsed>(Recorder("span"))}),
                   WithParserCollectionContext<Parsed>("scope", f.ScopeParser())});
  ASSERT_OK(c);
  // The empty slot is noticed before any rewriting, so the message shows the text as the caller
  // gave it even with prefixing on.
  EXPECT_EQ(Show(c->ParseStatementsWithContext("span", NewStatementsGetter({R"(set(span.name, "x"))"}), true)),
            R"(error: context "span" has no configured converter for statements: [set(span.name, "x")])");
  EXPECT_EQ(Show(c->ParseConditionsWithContext("span", NewConditionsGetter({R"(span.name == "x")"}), true)),
            R"(span: span.name == "x")");
  // A context without options is still an inference candidate.
  EXPECT_EQ(Show(c->ParseConditions(NewConditionsGetter({R"(scope.name == "x")"}))),
            R"(error: context "scope" has no configured converter for conditions: [scope.name == "x"])");
  // No option fills the value-expression slot.
  EXPECT_EQ(Show(c->ParseValueExpressionsWithContext("span", DefaultKTLGetter({"span.name"}), false)),
            R"(error: context "span" has no configured converter for value expressions: [span.name])");
  // The inferring form ends in the same by-name operation, hence the identical message once "span"
  // has been inferred.
  EXPECT_EQ(Show(c->ParseValueExpressions(DefaultKTLGetter({"span.name"}))),
            R"(error: context "span" has no configured converter for value expressions: [span.name])");
}

TEST(ParserCollectionTest, ErrorModeReachesConvertersWhateverTheOptionOrder) {
  Fixture f;
  EXPECT_FALSE(f.Traces().error_mode().has_value());
  // The fixture applies given options ahead of its registrations, so this is the case where the
  // mode is set before any converter exists.
  auto before = f.Traces({WithParserCollectionErrorMode<Parsed>(ErrorMode::Silent())});
  auto r = before.ParseStatementsWithContext("span", NewStatementsGetter({R"(set(span.name, "x"))"}), false);
  ASSERT_OK(r);
  EXPECT_EQ(r->mode, ErrorMode::Silent());
  // Given after the registrations.
  std::vector<ParserCollectionOption<Parsed>> options = {
      WithParserCollectionContext<Parsed>("span", f.TestParser(kSpanNames),
                                          {WithStatementConverter<SpanLike, Parsed>(Recorder("span"))}),
      WithParserCollectionErrorMode<Parsed>(ErrorMode::Ignore())};
  // Here the mode comes after the registration. It still reaches the converter, because the
  // converter receives the collection itself and asks for the mode while parsing.
  auto after = NewParserCollection<Parsed>(f.settings, options);
  ASSERT_OK(after);
  r = after->ParseStatements(NewStatementsGetter({R"(set(span.name, "x"))"}));
  ASSERT_OK(r);
  EXPECT_EQ(r->mode, ErrorMode::Ignore());
}

// A component's own configuration record: converters receive it as the caller passed it.
struct GroupConfig final : StatementsGetter {
  // Returns a copy on each call, so the rewriting of paths works on its own texts and leaves the
  // configuration record unchanged.
  std::vector<std::string> GetStatements() const override { return statements; }
  std::vector<std::string> statements;
  // An extra setting outside the getter interface; a converter can reach it only by casting back
  // to the concrete type.
  std::string error_mode = "ignore";
};

TEST(ParserCollectionTest, ConvertersReceiveTheCallersGetter) {
  Fixture f;
  std::string seen_mode;
  auto c = NewParserCollection<Parsed>(
      f.settings,
      {EnableParserCollectionModifiedPathsLogging<Parsed>(true),
       WithParserCollectionContext<Parsed>(
           "log", f.TestParser(kLogNames),
           {WithStatementConverter<SpanLike, Parsed>(
               [&](const Collection& c, const StatementsGetter& g, std::vector<Statement<SpanLike>> s) {
                 // The reference form of dynamic_cast throws if the getter is some other type, so
                 // replacing the caller's record with a plain list of rewritten texts would not go
                 // unnoticed.
                 seen_mode = dynamic_cast<const GroupConfig&>(g).error_mode;
                 return Recorder("log")(c, g, std::move(s));
               })})});
  ASSERT_OK(c);
  GroupConfig group;
  group.statements = {R"(set(attributes["x"], "y"))"};
  auto r = c->ParseStatementsWithContext("log", group, true);
  ASSERT_OK(r);
  // Same address, not merely equal contents: the converter saw the caller's object while the
  // parsed text next to it already carries the "log." prefix.
  EXPECT_EQ(r->getter, &group);
  EXPECT_EQ(seen_mode, "ignore");
  EXPECT_THAT(r->texts, ElementsAre(R"(set(log.attributes["x"], "y"))"));
  // The same statement now fails. The condition steers inference to "log", but inferring
  // operations parse with prefixing off, so attributes["x"] remains without a context.
  r = c->ParseStatements(group, {WithContextInferenceConditions({R"(log.body == "x")"})});
  // An unexpected success yields an empty string, which fails the comparison without reading an
  // error that is not there.
  EXPECT_EQ(r.ok() ? "" : r.error().Message(),
            R"~(unable to parse KTL statement "set(attributes[\"x\"], \"y\")": error while parsing arguments for call )~"
            R"~(to "set": invalid argument at position 0: missing context name for path "attributes[x]", possibly )~"
            R"(valid options are: "log.attributes[x]", "instrumentation_scope.attributes[x]", "scope.attributes[x]", )"
            R"("resource.attributes[x]", "kescol.attributes[x]")");
}

TEST(ParserCollectionTest, PrefixingPathsWithTheContext) {
  struct Case {
    std::string name;
    bool logging;
    bool prefix;
    // Selects the operation: conditions when true, statements otherwise.
    bool conditions;
    std::vector<std::string> texts;
    // Compared as a leading part, so cases where only the kind of failure matters can stop before
    // the parser's detailed message.
    std::string want;
    // The values of the info entry, "[i] original -> modified" each; empty: no entry.
    std::vector<std::string> want_logged;
  };
  // In the first case texts 0 and 2 change and text 1 does not, so the log names "[0]" and "[2]":
  // indexes refer to positions in the group, not to a count of changes. There, status is not a
  // context name the parser accepts, so status.message becomes log.status.message.
  const std::vector<Case> cases = {
      {"statement without context",
       true, true, false,
       {R"(set(attributes["x"], "y"))", R"(set(log.attributes["a"], "b"))", "set(name, status.message)"},
       R"(log: set(log.attributes["x"], "y") | set(log.attributes["a"], "b") | set(log.name, log.status.message))",
       {R"([0] set(attributes["x"], "y") -> set(log.attributes["x"], "y"))",
        "[2] set(name, status.message) -> set(log.name, log.status.message)"}},
      {"paths of the parser's other contexts stay",
       true, true, false,
       {R"(set(log.attributes["x"], resource.attributes["y"]))"},
       R"(log: set(log.attributes["x"], resource.attributes["y"]))", {}},
      {"a context part the parser does not know gets the prefix",
       true, true, true,
       {R"(body.string == "x")"}, "error: unable to parse KTL condition", {R"([0] body.string == "x" -> log.body.string == "x")"}},
      {"conditions", true, true, true, {R"(name == "x" and log.name == "y")"},
       R"(log: log.name == "x" and log.name == "y")", {R"([0] name == "x" and log.name == "y" -> log.name == "x" and log.name == "y")"}},
      {"logging off", false, true, false, {R"(set(attributes["x"], "y"))"}, R"(log: set(log.attributes["x"], "y"))", {}},
      {"prefix off: parsed as written", true, false, false, {R"(set(attributes["x"], "y"))"},
       "error: unable to parse KTL statement", {}},
      {"empty group", true, true, false, {}, "log:", {}},
      {"rewriting fails: nothing logged, no parse", true, true, false, {R"(set(attributes["x"], "y"))", "set("},
       "error: statement has invalid syntax: 1:5: unexpected token \"<EOF>\" (expected <lowercase>)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop so the observer starts empty; entries from an earlier case would
    // otherwise count against this one.
    Fixture f;
    auto pc = NewParserCollection<Parsed>(
        f.settings, {EnableParserCollectionModifiedPathsLogging<Parsed>(c.logging),
                     WithParserCollectionContext<Parsed>("log", f.TestParser(kLogNames),
                                                         {WithStatementConverter<SpanLike, Parsed>(Recorder("log")),
                                                          WithConditionConverter<SpanLike, Parsed>(Recorder("log"))})});
    ASSERT_OK(pc);
    const DefaultKTLGetter group(c.texts);
    auto r = c.conditions ? pc->ParseConditionsWithContext("log", group, c.prefix)
                          : pc->ParseStatementsWithContext("log", group, c.prefix);
    // Checked separately from the log because the two can disagree: rewriting and its report come
    // before parsing, so body.string is logged as log.body.string even though the condition then
    // fails to parse.
    EXPECT_THAT(Show(r), testing::StartsWith(c.want));
    std::vector<std::string> logged;
    auto entries = f.logs->All();
    for (const auto& e : entries) {
      EXPECT_EQ(e.entry.level, log::Level::kInfo);
      EXPECT_EQ(e.entry.message,
                "one or more paths were modified to include their context prefix, please rewrite them accordingly");
      // Held in a local because the map pointers taken from it below point into its values.
      auto fields = e.ContextMap();
      ASSERT_EQ(fields.size(), 1u);
      EXPECT_EQ(fields[0].first, "values");
      for (const auto& [index, value] : *fields[0].second.Get<log::Value::Map>()) {
        const auto& m = *value.Get<log::Value::Map>();
        ASSERT_EQ(m.size(), 2u);
        EXPECT_EQ(m[0].first, "original");
        EXPECT_EQ(m[1].first, "modified");
        // Flattens one value to "[i] before -> after", the form used in the table. Get returns a
        // pointer, so an entry of another type would be dereferenced as null.
        logged.push_back(index + " " + *m[0].second.Get<std::string>() + " -> " + *m[1].second.Get<std::string>());
      }
    }
    // However many texts of a group change, they share a single entry.
    EXPECT_LE(entries.size(), 1u);
    // Also covers the cases expecting silence, where the list must be empty: logging off,
    // prefixing off, nothing changed, or a text that cannot be rewritten.
    EXPECT_EQ(logged, c.want_logged);
  }
}

// The messages of the inferring operations, context names in registration order.
TEST(ParserCollectionTest, InferenceMessages) {
  Fixture f;
  Collection c = f.Traces();
  const std::string names = R"(["span" "spanevent" "resource" "scope"])";
  struct Case {
    std::string name;
    // Deferred as a function so that each operation runs under its own case name; the lambdas hold
    // the collection by reference and must not outlive this test.
    std::function<Result<Parsed>()> parse;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"statements: empty group",
       [&] { return c.ParseStatements(NewStatementsGetter({})); },
       "error: unable to infer context from statements [] and conditions [], path's first segment must be a valid "
       "context name " + names + ", and at least one context must be capable of parsing all statements"},
      {"statements: no context part, conditions printed",
       [&] {
         return c.ParseStatements(NewStatementsGetter({R"(set(attributes["é"], "x"))"}),
                                  {WithContextInferenceConditions({"name == 1"})});
       },
       R"~(error: unable to infer context from statements ["set(attributes[\"\u00e9\"], \"x\")"] and conditions )~"
       R"(["name == 1"], path's first segment must be a valid context name )" + names +
           ", and at least one context must be capable of parsing all statements"},
      {"statements: inferrer failure wrapped",
       [&] { return c.ParseStatements(NewStatementsGetter({R"(set(body.string, "x"))"})); },
       R"(error: unable to infer a valid context ()" + names +
           R"~() from statements ["set(body.string, \"x\")"] and conditions []: inferred context "body" is not a )~"
           "valid candidate"},
      {"statements: inferred", [&] { return c.ParseStatements(NewStatementsGetter({R"(set(span.name, "x"))"})); },
       R"(span: set(span.name, "x"))"},
      {"statements: conditions decide, are not parsed, no prefixing",
       [&] {
         // The condition names a field that does not exist, so success shows it was used for its
         // context alone. "spanevent" outranks "resource", and its parser reads resource paths, so
         // the statement parses there without being altered.
         return c.ParseStatements(NewStatementsGetter({R"(set(resource.attributes["a"], "b"))"}),
                                  {WithContextInferenceConditions({R"(spanevent.nosuchfield == "x")"})});
       },
       R"(spanevent: set(resource.attributes["a"], "b"))"},
      {"statements: without the conditions",
       [&] { return c.ParseStatements(NewStatementsGetter({R"(set(resource.attributes["a"], "b"))"})); },
       R"(resource: set(resource.attributes["a"], "b"))"},
      {"conditions: no context part",
       [&] { return c.ParseConditions(NewConditionsGetter({R"(name == "x")"})); },
       "error: unable to infer context from conditions, path's first segment must be a valid context name: " + names +
           R"(, and at least one context must be capable of parsing all conditions: ["name == \"x\""])"},
      {"conditions: inferred context not registered",
       [&] { return c.ParseConditions(NewConditionsGetter({R"(log.body == "x")"})); },
       R"(error: context "log" inferred from the conditions ["log.body == \"x\""] is not a supported context: )" + names},
      {"conditions: inferrer failure unchanged",
       [&] { return c.ParseConditions(NewConditionsGetter({R"(body.string == Str())"})); },
       R"(error: inferred context "body" is not a valid candidate)"},
      {"conditions: inferred", [&] { return c.ParseConditions(NewConditionsGetter({"span.kind == SPAN_KIND_SERVER"})); },
       "span: span.kind == SPAN_KIND_SERVER"},
      {"expressions: no context part",
       [&] { return c.ParseValueExpressions(DefaultKTLGetter({"name"})); },
       "error: unable to infer context from expressions, path's first segment must be a valid context name: " + names +
           R"(, and at least one context must be capable of parsing all expressions: ["name"])"},
      {"expressions: conditions steer",
       [&] {
         // The expression has no context of its own; "log" comes entirely from the condition. The
         // message nevertheless lists only the expressions.
         return c.ParseValueExpressions(DefaultKTLGetter({"name"}), {WithContextInferenceConditions({"log.x == 1"})});
       },
       R"(error: context "log" inferred from the expressions ["name"] is not a supported context: )" + names},
      {"expressions: inferrer failure unchanged",
       [&] { return c.ParseValueExpressions(DefaultKTLGetter({"body.string + 1"}), {}); },
       R"(error: context "body" inferred from the expressions ["body.string + 1"] is not a supported context: )" + names},
      {"expressions: grammar error unchanged",
       [&] { return c.ParseValueExpressions(DefaultKTLGetter({"Str("})); },
       "error: expression has invalid syntax: 1:5: unexpected token \"<EOF>\" (expected <lowercase>)"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(Show(cs.parse()), cs.want);
  }
  // The inferrer's error stays the cause of the statements' message.
  auto r = c.ParseStatements(NewStatementsGetter({R"(set(body.string, "x"))"}));
  ASSERT_FALSE(r.ok());
  // Text equality alone would also hold if the inferrer's message had been copied into a new
  // error. Unwrapping shows it is kept as a separate, single cause that callers can still inspect.
  auto causes = errors::Unwrap(r.error());
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0].Message(), R"(inferred context "body" is not a valid candidate)");
}

// Parser and converter failures pass through unchanged.
TEST(ParserCollectionTest, ParserAndConverterErrors) {
  Fixture f;
  auto c = NewParserCollection<Parsed>(
      f.settings,
      {WithParserCollectionContext<Parsed>(
           "span", f.TestParser(kSpanNames),
           {WithStatementConverter<SpanLike, Parsed>(
               [](const Collection&, const StatementsGetter&, std::vector<Statement<SpanLike>>) -> Result<Parsed> {
                 // The statement is valid, so the failure can come only from the converter, and it
                 // must arrive without any added context or statement text.
                 return NewError("converter refused");
               })}),
       WithParserCollectionContext<Parsed>("resource", f.ResourceParser(),
                                           {WithStatementConverter<ResourceK, Parsed>(Recorder("resource"))})});
  ASSERT_OK(c);
  EXPECT_EQ(Show(c->ParseStatementsWithContext("span", NewStatementsGetter({R"(set(span.name, "x"))"}), false)),
            "error: converter refused");
  const std::vector<std::string> bad = {"set(resource.nope, 1)", "nope(1)"};
  // The expected message is taken from an equivalent parser used directly, so the comparison
  // checks that the collection adds nothing without repeating the parser's wording.
  auto want = f.ResourceParser().ParseStatements(bad);
  ASSERT_FALSE(want.ok());
  // The ending belongs to the second statement, which shows that the parser went on past the first
  // one and that the combined message is what gets passed through.
  EXPECT_THAT(want.error().Message(), testing::EndsWith(R"~(unable to parse KTL statement "nope(1)": undefined function "nope")~"));
  EXPECT_EQ(Show(c->ParseStatementsWithContext("resource", NewStatementsGetter(bad), false)),
            "error: " + want.error().Message());
}

}  // namespace
}  // namespace kes::ktl
