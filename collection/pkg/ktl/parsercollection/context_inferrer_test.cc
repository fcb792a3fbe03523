/*
 * Runs the priority inferrer against fake candidates and compares both its answers and its debug
 * entries with written-out expectations. A fixture builds the inferrer over an empty candidate map
 * that it then fills, with an observed logger attached. Table tests push groups of strings through
 * the fixture and read back one string, either the context name or the error text with a prefix.
 * The logging tests make the same calls but read the recorded entries, so the order in which
 * contexts are tried is checked as well as the result. Nearly all tests share one set of trace
 * contexts and their lower-context lists.
 */
#include "collection/pkg/ktl/parsercollection/context_inferrer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktl {
namespace {

using testing::ElementsAre;

// What one candidate answers from: the two sets stand in for a parser's function table and enum
// map.
struct FakeContext {
  std::string name;
  // The transparent comparator lets the candidate look up a string_view without building a string
  // first.
  std::set<std::string, std::less<>> functions;
  std::set<std::string, std::less<>> enums;
};

// Candidates of the contexts of a trace pipeline, with the lower-context lists that registering
// span, spanevent, resource and scope in this order gives. Only span knows SpanOnly; both span
// contexts know SPAN_KIND_SERVER.
std::vector<FakeContext> TraceContexts() {
  // Each context knows set, so a statement using only set passes on any registered pick; another
  // function or an enum symbol is needed to force the search into lower contexts. Neither log nor
  // instrumentation_scope is registered, and several cases rely on that.
  return {
      {"resource", {"set"}, {}},
      {"scope", {"set"}, {}},
      {"span", {"set", "replace_pattern", "SpanOnly", "Apply"}, {"SPAN_KIND_SERVER"}},
      {"spanevent", {"set", "replace_pattern"}, {"SPAN_KIND_SERVER"}},
  };
}
std::map<std::string, std::vector<std::string>, std::less<>> TraceLowerContexts() {
  // The lists keep registration order, which differs from rank order: resource lists span (rank 5)
  // before spanevent (rank 4), so a result of spanevent shows that the inferrer sorted them. The
  // instrumentation_scope list is reachable only through a candidate, and none has that name, so a
  // pick of it still fails.
  return {{"resource", {"span", "spanevent", "scope"}},
          {"scope", {"span", "spanevent"}},
          {"instrumentation_scope", {"span", "spanevent"}},
          {"span", {"spanevent"}},
          {"kescol", {"span", "spanevent", "resource", "scope"}}};
}

// Owns one inferrer, its log record and the lists its candidates read. A test makes its own, so
// entries do not carry over between cases.
struct Fixture {
  explicit Fixture(std::vector<FakeContext> contexts = TraceContexts(),
                   std::map<std::string, std::vector<std::string>, std::less<>> lower = TraceLowerContexts(),
                   log::Level level = log::Level::kDebug)
      : lower_contexts(std::move(lower)) {
    // One side goes to the logger the inferrer writes to, the other stays here for reading;
    // entries below the level are not recorded.
    auto [core, observed] = log::NewObserver(level);
    logs = observed;
    component::TelemetrySettings settings;
    settings.Logger = log::Logger(core);
    // The inferrer shares this map rather than a snapshot. If it copied the map when made, it
    // would see no candidates at all and the validated cases would fail.
    auto candidates = std::make_shared<ContextInferrerCandidates>();
    inferrer = NewPriorityContextInferrer(settings, candidates);
    // Filled after the inferrer was made, as a collection registers its contexts.
    for (auto& c : contexts) {
      (*candidates)[c.name] = PriorityContextInferrerCandidate{
          .has_enum_symbol = [enums = c.enums](const std::string& s) { return enums.contains(s); },
          .has_function_name = [functions = c.functions](std::string_view f) { return functions.contains(f); },
          .get_lower_contexts =
              [this](std::string_view name) {
                // The list is read from the fixture at call time. An unlisted name gives an empty
                // list, which the inferrer reports as having no lower contexts.
                auto it = lower_contexts.find(name);
                return it == lower_contexts.end() ? std::vector<std::string>() : it->second;
              },
      };
    }
  }

  // The candidates' functions hold a pointer to this object, so a copy would keep reading the
  // lists of the fixture it was copied from, even after that one is gone.
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // The answer, or "error: <message>".
  std::string Infer(const std::vector<std::string>& statements, const std::vector<std::string>& conditions = {},
                    const std::vector<std::string>& values = {}) const {
    // An empty name is a successful answer and comes back as an empty string, so the prefix is
    // what tells a failure from "no context named".
    auto r = inferrer->Infer(statements, conditions, values);
    return r.ok() ? *r : "error: " + r.error().Message();
  }

  // Message texts in the order they were written, without fields or levels.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : logs->All()) out.push_back(e.entry.message);
    return out;
  }

  // Must live as long as the inferrer is used, since the lower-context functions look here.
  std::map<std::string, std::vector<std::string>, std::less<>> lower_contexts;
  std::shared_ptr<log::ObservedLogs> logs;
  // Keeps the candidate map alive once the constructor's own pointer to it is gone.
  std::shared_ptr<const PriorityContextInferrer> inferrer;
};

// Covers picking, validation, the fall back to lower contexts and grammar errors by answer alone.
TEST(ContextInferrerTest, Cases) {
  struct Case {
    std::string name;
    std::vector<std::string> statements;
    std::vector<std::string> conditions;
    std::vector<std::string> values;
    // The context name, an empty string when no path names a context, or the full error text
    // behind "error: ".
    std::string want;
  };
  // Worked picks: resource (9), scope (7) and span (5) spread over the three groups give span.
  // With SpanOnly() on a resource path, resource fails, spanevent is tried first and fails, then
  // span answers. An unlisted name such as foo is returned as it is when nothing is called, but
  // body fails because set() makes the candidate check run. Syntax errors give line and column
  // just past the text: "set(" has four characters, hence 1:5.
  const std::vector<Case> cases = {
      {"span ranks before resource", {R"(set(span.attributes["a"], resource.attributes["b"]))"}, {}, {}, "span"},
      {"first of two unlisted parts stays", {}, {"foo.x == bar.y"}, {}, "foo"},
      {"listed part replaces an unlisted one", {}, {R"(kescol.grpc.metadata["a"] == log.body)"}, {}, "log"},
      {"no context part anywhere", {R"(set(attributes["a"], "b"))"}, {}, {}, ""},
      {"a part without context part never stays", {R"(set(attributes["a"], scope.name))"}, {}, {}, "scope"},
      {"first segment before a dot is a context part",
       {R"(set(body.string, "x"))"}, {}, {}, R"(error: inferred context "body" is not a valid candidate)"},
      {"no functions and no enums: unvalidated", {}, {R"(span.name == "x")"}, {}, "span"},
      {"unvalidated even when no candidate", {}, {R"(log.body == "x")"}, {}, "log"},
      {"lower context that knows the function", {R"(set(resource.attributes["a"], SpanOnly()))"}, {}, {}, "span"},
      {"no lower context knows the function",
       {R"(set(resource.attributes["a"], Nowhere()))"}, {}, {},
       R"(error: inferred context "resource" does not support the function "Nowhere")"},
      {"lowest rank first among lower contexts", {}, {R"(resource.attributes["k"] == SPAN_KIND_SERVER)"}, {},
       "spanevent"},
      {"own enum symbol", {}, {"span.kind == SPAN_KIND_SERVER"}, {}, "span"},
      {"instrumentation_scope is not registered",
       {R"(set(instrumentation_scope.name, "x"))"}, {}, {},
       R"(error: inferred context "instrumentation_scope" is not a valid candidate)"},
      {"a converter named in capitals is an enum symbol",
       {R"(replace_pattern(span.name, "a", "b", SHA256))"}, {}, {},
       R"(error: inferred context "span" does not support the enum symbol "SHA256")"},
      {"no lower contexts", {R"(set(spanevent.name, SpanOnly()))"}, {}, {},
       R"(error: inferred context "spanevent" does not support the function "SpanOnly")"},
      {"lambda parameters are not paths", {}, {}, {R"(Apply(attributes["a"], (_, x) => x.y))"}, ""},
      {"a parameter outside its lambda is a path", {}, {}, {R"(Apply(x.y, (x) => x))"},
       R"(error: inferred context "x" is not a valid candidate)"},
      {"ranks across statements, conditions and values", {R"(set(resource.attributes["a"], "b"))"},
       {R"(scope.name == "x")"}, {"span.name"}, "span"},
      {"statements before conditions", {"set(bar.x, 1)"}, {"foo.y == 1"}, {},
       R"(error: inferred context "bar" is not a valid candidate)"},
      {"conditions before values", {}, {"foo.y == 1"}, {"bar.x"}, "foo"},
      {"functions in order of first appearance", {R"(set(span.name, Foo(Bar())) where Baz() == 1)"}, {}, {},
       R"(error: inferred context "span" does not support the function "Foo")"},
      {"functions before enum symbols", {R"(set(span.attributes["a"], NOPE))", R"(set(span.name, Foo()))"}, {}, {},
       R"(error: inferred context "span" does not support the function "Foo")"},
      {"enum symbols in order of first appearance", {}, {"span.kind == ZED or span.kind == ALPHA"}, {},
       R"(error: inferred context "span" does not support the enum symbol "ZED")"},
      {"unparsable statement ends inference", {R"(set(span.name, "x"))", "set("}, {}, {},
       "error: statement has invalid syntax: 1:5: unexpected token \"<EOF>\" (expected <lowercase>)"},
      {"statement starting with a converter", {R"(Set(span.name, "x"))"}, {}, {},
       "error: editor names must start with a lowercase letter but got 'Set'"},
      {"unparsable condition", {}, {"span.name =="}, {},
       "error: condition has invalid syntax: 1:13: unexpected token \"<EOF>\" (expected <lowercase>)"},
      {"unparsable expression", {}, {}, {"span.name +"},
       "error: expression has invalid syntax: 1:12: unexpected token \"<EOF>\" (expected <lowercase>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is new for each case, and the expectations do not stop the loop, so one failing
    // case does not hide the others.
    Fixture f;
    EXPECT_EQ(f.Infer(c.statements, c.conditions, c.values), c.want);
  }
}

// The two short forms must rank and validate like the full call. The statement needs the
// lower-context search; the two conditions are ranked together, scope 7 against span 5, and span
// knows the symbol.
TEST(ContextInferrerTest, StatementAndConditionFormsAskInfer) {
  Fixture f;
  EXPECT_EQ(*f.inferrer->InferFromStatements({R"(set(resource.attributes["a"], SpanOnly()))"}), "span");
  EXPECT_EQ(*f.inferrer->InferFromConditions({R"(scope.name == "a")", "span.kind == SPAN_KIND_SERVER"}), "span");
  // A statement read as a condition does not parse.
  EXPECT_FALSE(f.inferrer->InferFromConditions({R"(set(span.name, "x"))"}).ok());
}

// Checks both ends of the order, some ranks between, and names outside it. The empty name shares
// the largest rank with unlisted names, so rank alone cannot tell a path without a context part
// from one with an unknown part.
TEST(ContextInferrerTest, RanksOfTheDefaultPriority) {
  Fixture f;
  EXPECT_EQ(f.inferrer->Rank("log"), 0);
  EXPECT_EQ(f.inferrer->Rank("exemplar"), 1);
  EXPECT_EQ(f.inferrer->Rank("spanevent"), 4);
  EXPECT_EQ(f.inferrer->Rank("instrumentation_scope"), 8);
  EXPECT_EQ(f.inferrer->Rank("resource"), 9);
  EXPECT_EQ(f.inferrer->Rank("kescol"), INT64_MAX);
  EXPECT_EQ(f.inferrer->Rank(""), INT64_MAX);
}

// Lower contexts of equal rank are tried in registration order.
TEST(ContextInferrerTest, EqualRanksKeepRegistrationOrder) {
  // zeta and alpha are both unlisted and both know F, so only their order in the list decides
  // between them. Sorting must be stable: span (5) comes first, then zeta before alpha. A tie
  // broken by name would answer alpha.
  Fixture f({{"resource", {}, {}}, {"zeta", {"F"}, {}}, {"alpha", {"F"}, {}}, {"span", {}, {}}},
            {{"resource", {"zeta", "span", "alpha"}}});
  EXPECT_EQ(f.Infer({}, {"resource.x == F()"}), "zeta");
  // The whole sequence is matched, which also proves that alpha is not tried once zeta has
  // answered.
  EXPECT_THAT(f.Messages(), ElementsAre("Inferring KTL context", R"(Validating selected context candidate: "resource")",
                                        R"(Trying to infer context using "resource" lower contexts)",
                                        R"(Validating selected context candidate: "span")",
                                        R"(lower context "span" is not a valid candidate)",
                                        R"(Validating selected context candidate: "zeta")",
                                        R"(Inferred KTL context: "zeta")"));
}

// Pins the entries on each way out of the inferrer, because they are what a user reads to learn
// why a context was chosen.
TEST(ContextInferrerTest, DebugEntries) {
  struct Case {
    std::string name;
    std::vector<std::string> statements;
    std::vector<std::string> conditions;
    // Each entry's message, then its fields other than the first entry's as "key=value".
    std::vector<std::string> want;
  };
  // The pick's own failure is not written when it happens: it shows only in the last entry, and
  // only if no lower context helps. For Nowhere() on a resource path the tries go spanevent (4),
  // span (5), scope (7), then the failed search is noted, then the pick's error. The unvalidated
  // case has no "Validating" entry at all.
  const std::vector<Case> cases = {
      {"lower context found",
       {R"(set(resource.attributes["a"], SpanOnly()))"},
       {},
       {R"(Validating selected context candidate: "resource")",
        R"(Trying to infer context using "resource" lower contexts)",
        R"(Validating selected context candidate: "spanevent")",
        R"(lower context "spanevent" is not a valid candidate error=inferred context "spanevent" does not support the function "SpanOnly")",
        R"(Validating selected context candidate: "span")", R"(Inferred KTL context: "span")"}},
      {"no lower context",
       {R"(set(resource.attributes["a"], Nowhere()))"},
       {},
       {R"(Validating selected context candidate: "resource")",
        R"(Trying to infer context using "resource" lower contexts)",
        R"(Validating selected context candidate: "spanevent")",
        R"(lower context "spanevent" is not a valid candidate error=inferred context "spanevent" does not support the function "Nowhere")",
        R"(Validating selected context candidate: "span")",
        R"(lower context "span" is not a valid candidate error=inferred context "span" does not support the function "Nowhere")",
        R"(Validating selected context candidate: "scope")",
        R"(lower context "scope" is not a valid candidate error=inferred context "scope" does not support the function "Nowhere")",
        "Unable to infer context from lower contexts error=no valid lower context found",
        R"(Unable to infer KTL context error=inferred context "resource" does not support the function "Nowhere")"}},
      {"pick without candidate",
       {R"(set(instrumentation_scope.name, "x"))"},
       {},
       {R"(Validating selected context candidate: "instrumentation_scope")",
        R"(Trying to infer context using "instrumentation_scope" lower contexts)",
        R"(Unable to infer context from lower contexts error=context "instrumentation_scope" is not a valid candidate)",
        R"(Unable to infer KTL context error=inferred context "instrumentation_scope" is not a valid candidate)"}},
      {"pick without lower contexts",
       {R"(set(spanevent.name, SpanOnly()))"},
       {},
       {R"(Validating selected context candidate: "spanevent")",
        R"(Trying to infer context using "spanevent" lower contexts)",
        R"(Unable to infer context from lower contexts error=context "spanevent" has no lower contexts candidates)",
        R"(Unable to infer KTL context error=inferred context "spanevent" does not support the function "SpanOnly")"}},
      {"no candidate", {R"(set(attributes["a"], "b"))"}, {}, {"No KTL context candidate found", "Unable to infer KTL context"}},
      {"unvalidated", {}, {R"(span.name == "x")"}, {R"(Inferred KTL context: "span")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The answer is dropped on purpose; this test looks only at the log.
    f.Infer(c.statements, c.conditions);
    auto entries = f.logs->All();
    // Stops the test here if nothing was logged, since the next line reads the first entry.
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].entry.message, "Inferring KTL context");
    std::vector<std::string> rest;
    // Starts at the second entry: the first carries lists and a map, which the string conversion
    // below cannot read, and has its own test.
    for (size_t i = 1; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].entry.level, log::Level::kDebug);
      std::string line = entries[i].entry.message;
      // Appends each field behind the message, so a line reads as message, space, "error=" and the
      // error text. An entry without fields stays the bare message.
      for (const auto& [key, value] : entries[i].ContextMap()) line += " " + key + "=" + *value.Get<std::string>();
      rest.push_back(line);
    }
    EXPECT_EQ(rest, c.want);
  }
}

// Gives each group a different string, so a mix-up between the three lists would show.
TEST(ContextInferrerTest, FirstEntryListsTheInput) {
  Fixture f;
  f.Infer({R"(set(span.name, "a"))"}, {"span.kind == 1"}, {"span.name"});
  auto entries = f.logs->FilterMessage("Inferring KTL context");
  ASSERT_EQ(entries.size(), 1u);
  using V = log::Value;
  // Names are added in alphabetical order, the order in which the inferrer's std::map is walked;
  // the ranks therefore do not rise from one to the next.
  V::Map priority;
  for (const char* name : {"datapoint", "exemplar", "instrumentation_scope", "log", "metric", "profile", "resource",
                           "scope", "span", "spanevent"}) {
    priority.emplace_back(name, V(f.inferrer->Rank(name)));
  }
  // Candidate names also come in map order, and the input strings appear unchanged.
  EXPECT_EQ(entries[0].ContextMap(),
            (V::Map{{"candidates", V::List{"resource", "scope", "span", "spanevent"}},
                    {"priority", priority},
                    {"statements", V::List{R"(set(span.name, "a"))"}},
                    {"conditions", V::List{"span.kind == 1"}},
                    {"value_expressions", V::List{"span.name"}}}));
}

// With debug off nothing is written, and a grammar error writes nothing either.
TEST(ContextInferrerTest, NoEntriesWithoutDebug) {
  // Takes the longest route, where resource and its three lower contexts all fail, so each kind of
  // step has a chance to write. The error must be the same as with debug on.
  Fixture quiet(TraceContexts(), TraceLowerContexts(), log::Level::kInfo);
  EXPECT_EQ(quiet.Infer({R"(set(resource.attributes["a"], Nowhere()))"}),
            R"(error: inferred context "resource" does not support the function "Nowhere")");
  EXPECT_EQ(quiet.logs->Len(), 0u);
  Fixture f;
  EXPECT_THAT(f.Infer({"set("}), testing::StartsWith("error: statement has invalid syntax"));
  // Debug is on here, so the empty log shows that parsing comes before the first entry.
  EXPECT_EQ(f.logs->Len(), 0u);
}

}  // namespace
}  // namespace kes::ktl
