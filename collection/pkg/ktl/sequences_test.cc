// Statements, conditions and their sequences: error modes, logic operations, log entries, the
// debug rendering of the transform context, context prefixes and concurrent evaluation.
#include <gtest/gtest.h>

#include <thread>

#include "collection/pkg/ktl/ktl.h"
#include "collection/pkg/ktl/ktltest/ktltest.h"
#include "core/featuregate/registry.h"
#include "core/log/observer.h"
#include "core/pdata/ptrace/generated_wrappers.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktl {
namespace {

using K = ktltest::TransformContext;

// Runs parsed statements, conditions and sequences of them against a single span, then checks the
// returned result, the changed telemetry and the entries that reached an observed logger. The
// fixture ties these together: the parser and the sequences built from its settings log to the
// same observer, so a test reads in one place what both wrote. Tests that need another level call
// Build again before they parse, since a statement keeps the logger it was parsed with. The
// concurrency test stands outside the fixture and shares one sequence between threads that each
// own a span.
class SequencesTest : public testing::Test {
 protected:
  void SetUp() override { Build(log::Level::kInfo); }

  // Replaces observer, logger and parser together, in that order, because the parser takes the
  // settings as they are when it is made. The span is only renamed, so attributes set before a
  // second call remain.
  void Build(log::Level level) {
    auto [core, logs] = log::NewObserver(level);
    logs_ = logs;
    settings_ = ktltest::NopSettings();
    settings_.Logger = log::Logger(core);
    auto p = ktltest::NewParser(settings_);
    ASSERT_OK(p);
    parser_.emplace(std::move(*p));
    span_.view().SetName("op");
  }

  // Uses EXPECT_OK because the ASSERT macros need a function returning void. After a parse failure
  // the test is marked as failed and goes on with an empty list.
  std::vector<Condition<K>> Conds(const std::vector<std::string>& texts) {
    auto c = parser_->ParseConditions(texts);
    EXPECT_OK(c);
    return c.ok() ? *c : std::vector<Condition<K>>{};
  }

  component::TelemetrySettings settings_;
  std::shared_ptr<log::ObservedLogs> logs_;
  std::optional<ktltest::Parser> parser_;
  ptrace::OwnedSpan span_ = ptrace::NewSpan();
};

TEST_F(SequencesTest, StatementWhereClause) {
  K k(span_.view());
  // A where clause that yields false is no error: the result reports no match and the editor does
  // not run.
  auto skipped = parser_->ParseStatement("set(name, \"x\") where name == \"nope\"");
  ASSERT_OK(skipped);
  auto r = skipped->Execute(Context(), k);
  EXPECT_FALSE(r.condition_matched);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(span_.view().Name(), "op");
  // Split gives a single element here, so index 5 parses well and fails only on evaluation. An
  // error in the where clause reports no match and leaves the name as it was.
  auto failing = parser_->ParseStatement("set(name, \"x\") where Split(\"a\", \",\")[5] == 1");
  ASSERT_OK(failing);
  r = failing->Execute(Context(), k);
  EXPECT_FALSE(r.condition_matched);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "index 5 out of bounds");
  EXPECT_EQ(span_.view().Name(), "op");
  auto always = parser_->ParseStatement("set(name, \"y\")");
  ASSERT_OK(always);
  // A statement without a where clause counts as matched.
  r = always->Execute(Context(), k);
  EXPECT_TRUE(r.condition_matched);
  EXPECT_EQ(span_.view().Name(), "y");
  EXPECT_EQ(always->String(), "set(name, \"y\")");
}

TEST_F(SequencesTest, SetterOwnsItsValueBeforeChangingTelemetry) {
  auto a = span_.view().Attributes();
  a.PutStr("b", std::string(64, 'v'));
  // Each statement reads what an earlier one wrote. The second stores the attribute map inside
  // itself, so the value must be complete before "c" is inserted.
  auto s = parser_->ParseStatements({"set(attributes[\"a\"], attributes[\"b\"])", "set(attributes[\"c\"], attributes)",
                                     "set(attributes[\"d\"], attributes[\"c\"])"});
  ASSERT_OK(s);
  K k(span_.view());
  for (const auto& st : *s) ASSERT_OK(st.Execute(Context(), k).err);
  EXPECT_EQ(a.Get("a").first.Str(), std::string(64, 'v'));
  // The copy holds "a" and "b" but not "c", since it was taken before the new key existed.
  EXPECT_EQ(a.Get("c").first.Map().Len(), 2);
  EXPECT_EQ(a.Get("d").first.Map().Get("b").first.Str(), std::string(64, 'v'));
}

TEST_F(SequencesTest, StatementSequenceErrorModes) {
  // Bad() parses without complaint and fails only when it is evaluated, which puts the failure
  // between two statements that work.
  auto s = parser_->ParseStatements({"set(attributes[\"1\"], 1)", "set(attributes[\"2\"], Bad())", "set(attributes[\"3\"], 3)"});
  ASSERT_OK(s);
  K k(span_.view());
  // With no option given, the first failure ends the run and is returned with the statement's text
  // in front. Nothing is rolled back: "1" stays set, and "3" is never reached.
  auto propagate = NewStatementSequence<K>(*s, settings_);
  Error err = propagate.Execute(Context(), k);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to execute statement: set(attributes[\"2\"], Bad()), bad function");
  EXPECT_TRUE(span_.view().Attributes().Get("1").second);
  EXPECT_FALSE(span_.view().Attributes().Get("3").second);

  auto ignore = NewStatementSequence<K>(*s, settings_, {WithStatementSequenceErrorMode(ErrorMode::Ignore())});
  EXPECT_OK(ignore.Execute(Context(), k));
  EXPECT_TRUE(span_.view().Attributes().Get("3").second);
  // The observer has not been cleared since the propagating run, so a count of one also shows that
  // returning the error writes no such entry.
  auto warns = logs_->FilterMessage("failed to execute statement");
  ASSERT_EQ(warns.size(), 1u);
  auto fields = warns[0].ContextMap();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].first, "error");
  EXPECT_EQ(fields[0].second, log::Value("bad function"));
  EXPECT_EQ(fields[1].second, log::Value("set(attributes[\"2\"], Bad())"));

  // Clears the warning left by the previous run, so that the zero below speaks for the silent run
  // alone.
  logs_->TakeAll();
  auto silent = NewStatementSequence<K>(*s, settings_, {WithStatementSequenceErrorMode(ErrorMode::Silent())});
  EXPECT_OK(silent.Execute(Context(), k));
  EXPECT_EQ(logs_->Len(), 0u);
}

// One row of the table. The outcome is kept as text so that a result and a failure message can be
// compared by the same check.
struct SeqCase {
  std::vector<std::string> conditions;
  std::string mode;
  std::string op;
  std::string want;  // "true", "false" or the failure
  size_t warnings;
};

TEST_F(SequencesTest, ConditionSequenceModesAndLogic) {
  const std::string t = "name == \"op\"";
  const std::string f = "name == \"x\"";
  const std::string bad = "Bad()";
  // Ignored and silenced failures are left out of the logic rather than counted as false: {t, bad}
  // with "and" is true. If no condition could be evaluated the result is false, as it is for an
  // empty list, even with "and". Evaluation stops once the answer is settled: {t, f, bad} gives
  // false without reaching the failure, whereas {bad, t} with "or" propagates the error before t
  // is tried.
  const SeqCase cases[] = {
      {{f, t}, "propagate", "or", "true", 0},
      {{}, "propagate", "or", "false", 0},
      {{}, "propagate", "and", "false", 0},
      {{bad, t}, "propagate", "or", "failed to eval condition: Bad(), bad function", 0},
      {{bad, t}, "ignore", "or", "true", 1},
      {{bad, f}, "ignore", "or", "false", 1},
      {{bad, f}, "silent", "or", "false", 0},
      {{t, bad}, "ignore", "and", "true", 1},
      {{bad, bad}, "ignore", "and", "false", 2},
      {{t, f, bad}, "propagate", "and", "false", 0},
      {{t, t}, "propagate", "and", "true", 0},
  };
  K k(span_.view());
  for (const auto& c : cases) {
    // The rows share one observer, so each must start from an empty log for its warning count to
    // hold.
    logs_->TakeAll();
    ErrorMode mode;
    ASSERT_OK(mode.UnmarshalText(c.mode));
    LogicOperation op;
    ASSERT_OK(op.UnmarshalText(c.op));
    auto seq = NewConditionSequence<K>(Conds(c.conditions), settings_,
                                       {WithConditionSequenceErrorMode(mode), WithConditionSequenceLogicOperation(op)});
    auto r = seq.Eval(Context(), k);
    EXPECT_EQ(r.ok() ? (*r ? "true" : "false") : r.error().Message(), c.want) << c.mode << " " << c.op;
    EXPECT_EQ(logs_->FilterMessage("failed to eval condition").size(), c.warnings) << c.mode << " " << c.op;
  }
}

TEST_F(SequencesTest, ErrorModeAndLogicOperationText) {
  ErrorMode m;
  // A default-constructed mode propagates.
  EXPECT_EQ(m.String(), "propagate");
  ASSERT_OK(m.UnmarshalText("IGNORE"));
  EXPECT_EQ(m.String(), "ignore");
  // Input is matched without regard to case, and the message shows the lowered text, "drop" for
  // "Drop".
  EXPECT_EQ(m.UnmarshalText("Drop").Message(), "unknown error mode drop");
  LogicOperation o;
  ASSERT_OK(o.UnmarshalText("AnD"));
  EXPECT_EQ(o.String(), "and");
  EXPECT_EQ(o.UnmarshalText("xor").Message(), "unknown LogicOperation xor");
}

TEST_F(SequencesTest, ParseListsJoinEveryFailure) {
  auto r = parser_->ParseStatements({"set(name, \"a\")", "bad(", "Set(name, \"b\")"});
  ASSERT_FALSE(r.ok());
  // Failures are joined by newlines in input order, and one bad entry fails the whole list,
  // although the first statement is valid. "bad(" has four characters, so the missing token is
  // reported at column 5.
  EXPECT_EQ(r.error().Message(),
            "unable to parse KTL statement \"bad(\": statement has invalid syntax: 1:5: unexpected token \"<EOF>\" "
            "(expected <lowercase>)\n"
            "unable to parse KTL statement \"Set(name, \\\"b\\\")\": editor names must start with a lowercase letter "
            "but got 'Set'");
  // An empty list parses to an empty list and is not an error.
  auto empty = parser_->ParseConditions({});
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
  auto values = parser_->ParseValueExpressions({"1", "nope"});
  ASSERT_FALSE(values.ok());
  EXPECT_EQ(values.error().Message(), "unable to parse KTL value expression \"nope\": invalid path expression nope");
}

TEST_F(SequencesTest, DebugEntriesRenderTheContext) {
  // Must come before parsing, so that the statements carry the debug logger too.
  Build(log::Level::kDebug);
  auto s = parser_->ParseStatements({"set(name, \"x\") where name == \"op\""});
  ASSERT_OK(s);
  K k(span_.view());
  ASSERT_OK(NewStatementSequence<K>(*s, settings_).Execute(Context(), k));
  auto initial = logs_->FilterMessage("initial TransformContext before executing StatementSequence");
  ASSERT_EQ(initial.size(), 1u);
  auto after = logs_->FilterMessage("TransformContext after statement execution");
  ASSERT_EQ(after.size(), 1u);
  auto fields = after[0].ContextMap();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].first, "statement");
  EXPECT_EQ(fields[1], (std::pair<std::string, log::Value>("condition matched", true)));
  EXPECT_EQ(fields[2].first, "TransformContext");
  // Get is used as a typed lookup whose pointer must be checked before it is followed.
  const auto* tc = fields[2].second.Get<log::Value::Map>();
  ASSERT_NE(tc, nullptr);
  const auto* span = (*tc)[0].second.Get<log::Value::Map>();
  ASSERT_NE(span, nullptr);
  // The entry is rendered after the editor ran, so it shows "x", although the where clause matched
  // on "op".
  EXPECT_EQ((*span)[0], (std::pair<std::string, log::Value>("name", "x")));

  // A released item is written as "<deleted>", not read.
  k.Release();
  // This condition reads no path, so it can be evaluated on a released context; only the debug
  // rendering touches the item.
  auto c = parser_->ParseConditions({"true"});
  ASSERT_OK(c);
  logs_->TakeAll();
  ASSERT_OK(NewConditionSequence<K>(*c, settings_).Eval(Context(), k));
  auto eval = logs_->FilterMessage("condition evaluation result");
  ASSERT_EQ(eval.size(), 1u);
  auto ef = eval[0].ContextMap();
  ASSERT_EQ(ef.size(), 3u);
  EXPECT_EQ(ef[1], (std::pair<std::string, log::Value>("match", true)));
  const auto* dtc = ef[2].second.Get<log::Value::Map>();
  ASSERT_NE(dtc, nullptr);
  EXPECT_EQ((*dtc)[0].first, "span");
  EXPECT_EQ((*dtc)[0].second,
            log::Value(log::Value::Map{{"<deleted>", log::Value("<deleted>")}}));
}

TEST_F(SequencesTest, ShadowingIsReportedAtDebugLevel) {
  Build(log::Level::kDebug);
  ASSERT_OK(featuregate::GlobalRegistry().Set("ktl.functions.enableLambda", true));
  // This parser knows "span" as a context name, while the fixture's parser is built without any.
  // The same kind of shadowing is therefore reported as a context in one case and as a path in the
  // other.
  auto p = ktltest::NewParser(settings_, {"span"});
  ASSERT_OK(p);
  auto a = p->ParseValueExpression("Apply(1, (span) => span)");
  auto b = parser_->ParseValueExpression("Apply(1, (name) => name)");
  // The gate is global to the process, so it is switched off before the assertions; a failed parse
  // would otherwise leave it on for later tests. It is needed for parsing only, as the evaluation
  // below runs with it off.
  ASSERT_OK(featuregate::GlobalRegistry().Set("ktl.functions.enableLambda", false));
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(logs_->FilterMessage("in-scope local identifier \"span\" shadows KTL context \"span\"").size(), 1u);
  EXPECT_EQ(logs_->FilterMessage("in-scope local identifier shadows the KTL context path \"name\"").size(), 1u);
  span_.view().SetName("op");
  K k(span_.view());
  auto v = b->Eval(Context(), k);
  ASSERT_OK(v);
  EXPECT_EQ(v->AsInt(), 1);  // the local identifier wins
}

TEST_F(SequencesTest, NothingIsRenderedAboveDebug) {
  auto s = parser_->ParseStatements({"set(name, \"x\")"});
  ASSERT_OK(s);
  K k(span_.view());
  ASSERT_OK(NewStatementSequence<K>(*s, settings_).Execute(Context(), k));
  EXPECT_EQ(logs_->Len(), 0u);
}

// A caller that runs a sequence over a batch reads the level once (DebugEnabled) and hands it to
// every execution; the entries are then those each logger asks for: the sequence's own entry by
// the sequence's logger, each statement's by the logger it was parsed with.
TEST_F(SequencesTest, DebugLevelReadOncePerBatch) {
  Build(log::Level::kDebug);
  auto s = parser_->ParseStatements({"set(name, \"x\")"});
  ASSERT_OK(s);
  auto [info_core, info_logs] = log::NewObserver(log::Level::kInfo);
  // Works on a copy, so settings_ and the statements parsed with it keep the debug logger.
  component::TelemetrySettings info = settings_;
  info.Logger = log::Logger(info_core);
  K k(span_.view());

  // Statements at debug, sequence at info: only the statements' entries.
  auto seq = NewStatementSequence<K>(*s, info);
  // True although the sequence's own logger is at info: one statement with a debug logger is
  // enough.
  ASSERT_TRUE(seq.DebugEnabled());
  ASSERT_OK(seq.Execute(Context(), k, true));
  EXPECT_EQ(logs_->FilterMessage("TransformContext after statement execution").size(), 1u);
  EXPECT_EQ(logs_->FilterMessage("initial TransformContext before executing StatementSequence").size(), 0u);
  EXPECT_EQ(info_logs->Len(), 0u);
  // The batch's answer holds for every item, whatever the loggers say meanwhile.
  logs_->TakeAll();
  // Passing false suppresses even the statements' entries, though their logger is still at debug.
  ASSERT_OK(seq.Execute(Context(), k, false));
  EXPECT_EQ(logs_->Len(), 0u);

  // Both at info: nothing to write, and the answer says so.
  Build(log::Level::kInfo);
  // Parsed anew because the earlier statements still hold the debug logger of the previous Build.
  auto quiet = parser_->ParseStatements({"set(name, \"y\")"});
  ASSERT_OK(quiet);
  auto none = NewStatementSequence<K>(*quiet, info);
  EXPECT_FALSE(none.DebugEnabled());
  K k2(span_.view());
  ASSERT_OK(none.Execute(Context(), k2, none.DebugEnabled()));
  EXPECT_EQ(span_.view().Name(), "y");
  EXPECT_EQ(logs_->Len(), 0u);
  EXPECT_EQ(info_logs->Len(), 0u);
}

TEST_F(SequencesTest, PrependContext) {
  auto p = ktltest::NewParser(settings_, {"span", "resource"});
  ASSERT_OK(p);
  // A path that already starts with a known context, such as resource, is left alone. The double
  // space after "where" survives because the prefix is inserted into the original text, which is
  // not written out afresh.
  const std::pair<std::string, std::string> statements[] = {
      {"set(attributes[\"a\"], resource.attributes[\"b\"])", "set(span.attributes[\"a\"], resource.attributes[\"b\"])"},
      {"set(x, 1) where  y == 1", "set(span.x, 1) where  span.y == 1"},
  };
  for (const auto& [in, out] : statements) {
    auto r = p->PrependContextToStatementPaths("span", in);
    ASSERT_OK(r) << in;
    EXPECT_EQ(*r, out);
  }
  // Literals have no path to prefix, and the lambda's parameter v stays bare because it is a local
  // name, while attributes beside it gets the prefix.
  const std::pair<std::string, std::string> conditions[] = {
      {"status.code == 1", "span.status.code == 1"},
      {"true", "true"},
      {"Len(Filter(attributes, (v) => v == \"a\")) > 0", "Len(Filter(span.attributes, (v) => v == \"a\")) > 0"},
  };
  for (const auto& [in, out] : conditions) {
    auto r = p->PrependContextToConditionPaths("span", in);
    ASSERT_OK(r) << in;
    EXPECT_EQ(*r, out);
  }
  // Paths glued to the word before them stay apart from it; an operator word cannot be prefixed.
  auto glued = p->PrependContextToConditionPaths("span", "[05x 0x10g] == nil");
  // "05x" is read as the number 05 followed by the path x, so a space goes in along with the
  // prefix, giving "05 span.x".
  ASSERT_OK(glued);
  EXPECT_EQ(*glued, "[05 span.x 0x10 span.g] == nil");
  auto word = p->PrependContextToConditionPaths("span", "0.0 < [05true]");
  ASSERT_FALSE(word.ok());
  EXPECT_EQ(word.error().Message(), "cannot add context \"span\" to path \"true\": its first name is an operator word");
  // The context must be one of the names the parser was made with; the message lists them in the
  // order given.
  auto unknown = p->PrependContextToStatementPaths("log", "set(x, 1)");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(),
            "unknown context \"log\" for parser ktl.Parser[ktltest.TransformContext], valid options are: \"span\", "
            "\"resource\"");
  // Calls the insertion directly with an offset beyond the end of the three-character text, and
  // expects an error instead of a partial result.
  auto out_of_range = dyn::InsertContextIntoPathsOffsets("span", "abc", {4});
  ASSERT_FALSE(out_of_range.ok());
  EXPECT_EQ(out_of_range.error().Message(), "failed to insert context \"span\" into statement \"abc\": offset 4 is out of range");
}

TEST_F(SequencesTest, ParserSettings) {
  // Construction succeeds without enum support; the failure appears only when an expression uses
  // an enum name.
  auto none = Parser<K>::New({}, nullptr, ktltest::NopSettings());
  ASSERT_OK(none);
  auto e = none->ParseValueExpression("SPAN_KIND_SERVER");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "enums aren't supported for the current context: ktltest.TransformContext");
}

// One parsed sequence with lambdas and folded literals, evaluated on 16 threads at once, each with
// its own telemetry (run under ThreadSanitizer by tools/run-tsan.sh).
TEST(ConcurrencyTest, SixteenThreadsShareOneSequence) {
  ASSERT_OK(featuregate::GlobalRegistry().Set("ktl.functions.enableLambda", true));
  auto p = ktltest::NewParser();
  ASSERT_OK(p);
  // Both conditions hold for every span made below. Fold gives 0+1=1, 1+2=3, 3+3=6, equal to
  // "sum", and the literal map differs from the attributes. In the second, the inner lambda uses
  // the outer a: with n = 3005 both sides are 6010.
  auto conds = p->ParseConditions({
      "Fold([1, 2, 3], 0, (acc, x) => acc + x) == attributes[\"sum\"] and {\"a\": [1, 2]} != attributes",
      "Apply(attributes[\"n\"], (a) => Apply(2, (b) => a * b)) == 2 * attributes[\"n\"]",
  });
  ASSERT_OK(featuregate::GlobalRegistry().Set("ktl.functions.enableLambda", false));
  ASSERT_OK(conds);
  auto seq = NewConditionSequence<K>(*conds, ktltest::NopSettings(),
                                     {WithConditionSequenceLogicOperation(LogicOperation::And())});
  std::vector<std::thread> threads;
  std::atomic<int> matched{0};
  for (int t = 0; t < 16; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The rest
    // is captured by reference and must outlive the joins below.
    threads.emplace_back([&, t] {
      auto span = ptrace::NewSpan();
      span.view().Attributes().PutInt("sum", 6);
      for (int i = 0; i < 200; ++i) {
        // Since i stays below 200, no two threads ever use the same n. A lambda argument leaking
        // from one evaluation into another would give a wrong product and lose a match.
        span.view().Attributes().PutInt("n", t * 1000 + i);
        K k(span.view());
        auto r = seq.Eval(Context(), k);
        // Errors and false results are not counted, so either shows up as a total below 3200.
        if (r.ok() && *r) matched.fetch_add(1);
      }
    });
  }
  // All threads must have finished before the total is read and the captured locals go out of
  // scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(matched.load(), 16 * 200);
}

}  // namespace
}  // namespace kes::ktl
