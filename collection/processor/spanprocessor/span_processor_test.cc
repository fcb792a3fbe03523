/*
 * Decodes YAML into a Config, builds a processor from it and compares the result with literal
 * expectations. The creation cases go through the factory and compare error texts; the editing
 * cases call SpanProcessor directly on a batch of one span and compare name, attributes and status
 * together. Further tests send two resources through the factory's processor to a recording
 * consumer, and call one processor from several threads. A span is a handle into its batch, so a
 * test keeps the handle and reads the edits through it after the call.
 */
#include "collection/processor/spanprocessor/span_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "collection/processor/spanprocessor/factory.h"
#include "core/confmap/confmap.h"
#include "core/consumer/consumer.h"
#include "core/processor/processortest/processortest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::spanprocessor {
namespace {

// Decodes over the factory's defaults, so a key the YAML leaves out keeps its default value. Only
// the shape is checked here; a wrong status code or a bad rule still decodes and fails later, in
// SpanProcessor::New.
Result<Config> Decode(std::string_view yaml) { return processortest::DecodeOver<Config>(CreateDefaultConfig(), yaml); }

processor::Settings Settings() { return processortest::NewNopSettings(NewFactory()->Type()); }

// Writes the attributes as "k=v" joined by commas, in the map's own iteration order, so the
// expected strings list them in the order they were put.
std::string Render(pcommon::Map m) {
  std::string out;
  m.Range([&](std::string_view k, pcommon::Value v) {
    // Testing the output rather than an index works even for an empty key: that entry still writes
    // "=x", so the next one gets its comma, as in "=x,n=y".
    if (!out.empty()) out += ",";
    out += std::string(k) + "=" + v.AsString();
    return true;
  });
  return out;
}

TEST(Factory, TypeStabilityDefaults) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "span");
  EXPECT_EQ(f->TracesStability(), component::StabilityLevelAlpha);
  // Decode starts from these defaults, so a value set here would leak into the other cases of this
  // file.
  auto def = f->CreateDefaultConfig();
  const Config& cfg = confmap::ConfigAs<Config>(*def);
  EXPECT_FALSE(cfg.MatchConfig.Include.has_value());
  EXPECT_TRUE(cfg.Name.FromAttributes.empty());
  EXPECT_TRUE(cfg.Name.Separator.empty());
  EXPECT_FALSE(cfg.Name.ToAttributes.has_value());
  EXPECT_FALSE(cfg.Status.has_value());

  auto full = Decode(
      "include: {match_type: strict, services: [svc]}\n"
      "name:\n  from_attributes: [a, b]\n  separator: '::'\n"
      "  to_attributes: {rules: ['^(?P<x>.*)$'], break_after_match: true, keep_original_name: true}\n"
      "status: {code: Error, description: bad}\n");
  ASSERT_OK(full);
  EXPECT_EQ(full->Name.FromAttributes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->Name.Separator, "::");
  ASSERT_TRUE(full->Name.ToAttributes.has_value());
  EXPECT_TRUE(full->Name.ToAttributes->BreakAfterMatch);
  EXPECT_TRUE(full->Name.ToAttributes->KeepOriginalName);
  EXPECT_EQ(full->Status->Description, "bad");
  // An unknown key is a decoding error, so a misspelled option is reported instead of being
  // ignored.
  EXPECT_FALSE(Decode("name: {bogus: 1}\n").ok());
}

TEST(Factory, CreationErrors) {
  const std::string kEither =
      "error creating \"span\" processor: either \"from_attributes\" or \"to_attributes\" must be specified in "
      "\"name:\" or \"setStatus\" must be specified";
  // An empty want means that creation must succeed.
  struct Case {
    std::string name, yaml, want;
  };
  // The cases on rules and selection that expect an error also give a renaming rule, because New
  // first rejects a configuration with nothing to do and would never reach the later checks. In
  // "bad rule" the first pattern compiles and the second does not, so the message must name "(".
  const Case cases[] = {
      {"empty", "", kEither},
      {"only separator", "name: {separator: ','}\n", kEither},
      {"no rules", "name: {to_attributes: {rules: []}}\n", kEither},
      {"only status", "status: {code: Ok}\n", ""},
      // The status.
      {"lower-case code", "status: {code: error}\n",
       "error creating \"span\" processor: \"status\" must have specified \"code\" as \"Ok\" or \"Error\" or \"Unset\""},
      {"empty code", "status: {}\n",
       "error creating \"span\" processor: \"status\" must have specified \"code\" as \"Ok\" or \"Error\" or \"Unset\""},
      {"description with Ok", "status: {code: Ok, description: x}\n",
       "error creating \"span\" processor: \"description\" can be specified only for \"code\" \"Error\""},
      // The rules and the selection.
      {"bad rule", "name: {to_attributes: {rules: ['^(?P<a>x)$', '(']}}\n", "invalid regexp pattern ("},
      {"unnamed groups allowed", "name: {to_attributes: {rules: ['(x)']}}\n", ""},
      {"log matching", "name: {from_attributes: [a]}\ninclude: {match_type: strict, log_bodies: [x]}\n",
       "log_bodies should not be specified for trace spans"},
      {"span kinds strict", "name: {from_attributes: [a]}\nexclude: {match_type: strict, span_kinds: [server]}\n",
       "span_kinds string must match one of the standard span kinds when match_type=strict: [SPAN_KIND_CLIENT "
       "SPAN_KIND_CONSUMER SPAN_KIND_INTERNAL SPAN_KIND_PRODUCER SPAN_KIND_SERVER]"},
  };
  auto f = NewFactory();
  for (const auto& c : cases) {
    auto cfg = Decode(c.yaml);
    // Must hold for the failing cases too: their errors are expected from creation, not from
    // decoding.
    ASSERT_OK(cfg) << c.name;
    auto p = f->CreateTraces(Context(), Settings(), confmap::NewConfig(*cfg),
                             *consumer::NewTraces([](auto&, auto&) { return Error(); }));
    EXPECT_EQ(p.ok() ? "" : p.error().Message(), c.want) << c.name;
    // The capability comes from the factory, not from SpanProcessor, so it can only be checked on
    // a processor that was created.
    if (p.ok()) EXPECT_TRUE((*p)->Capabilities().MutatesData) << c.name;
  }
}

// One span's name, attributes and status after the processor ran on it.
struct Outcome {
  std::string name;
  std::string attrs;
  std::string status;
  // Compares all three fields, so a case also fails when a step changes something it should have
  // left alone.
  friend bool operator==(const Outcome&, const Outcome&) = default;
  // Lets gtest print a readable outcome when a comparison fails.
  friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{" << o.name << " | " << o.attrs << " | " << o.status << "}";
  }
};

// The colon is written even without a message: an untouched span gives "Unset:", and an error with
// a description gives "Error:failed".
Outcome See(const ptrace::Span& s) {
  return Outcome{std::string(s.Name()), Render(s.Attributes()),
                 std::string(ptrace::String(s.Status().Code())) + ":" + std::string(s.Status().Message())};
}

TEST(SpanProcessor, EditsSpans) {
  using Setup = std::function<void(ptrace::Span)>;
  // Returns a setup that sets the name and then runs the optional extra step. Both are captured by
  // copy because the returned function outlives this call, and more is tested first because
  // calling an empty std::function throws.
  auto named = [](std::string name, Setup more = nullptr) -> Setup {
    return [name, more](ptrace::Span s) {
      s.SetName(name);
      if (more) more(s);
    };
  };
  auto ab = [](ptrace::Span s) {
    s.Attributes().PutStr("a", "a");
    s.Attributes().PutStr("b", "b");
  };
  struct Case {
    std::string name, yaml;
    Setup setup;
    Outcome want;
  };
  // Three cases worth tracing. In "two rules chain" the first rule turns "/v1/doc/7" into
  // "/{version}/doc/7", and the second searches that new name, giving "/{version}/doc/{id}". In
  // "nested group" outer covers offsets 0 to 2 of "abc"; inner begins at 1, before that end, so it
  // sets its attribute but adds nothing to the name, which becomes "{outer}c". In "optional group
  // absent" the group a takes no part, so it yields an empty attribute and no placeholder.
  const Case cases[] = {
      {"from attributes", "name: {from_attributes: [a, b], separator: '::'}\n", named("old", ab),
       {"a::b", "a=a,b=b", "Unset:"}},
      {"from attributes, empty separator", "name: {from_attributes: [a, b]}\n", named("old", ab),
       {"ab", "a=a,b=b", "Unset:"}},
      {"from attributes, one missing", "name: {from_attributes: [a, z]}\n", named("old", ab),
       {"old", "a=a,b=b", "Unset:"}},
      {"from attributes, no attributes", "name: {from_attributes: [a]}\n", named("old"), {"old", "", "Unset:"}},
      {"from attributes, kinds", "name: {from_attributes: [i, d, t, m, n], separator: '|'}\n",
       named("old",
             [](ptrace::Span s) {
               s.Attributes().PutInt("i", -3);
               // The name and the rendered attributes use different number formats: 1e21 is
               // written out in full in the name but is "1e+21" from AsString, and the infinity
               // below is "-Inf" in one and "-Infinity" in the other.
               s.Attributes().PutDouble("d", 1e21);
               s.Attributes().PutBool("t", true);
               // A map has no text form for names, yet it does not stop the renaming as a missing
               // key would; a fixed placeholder takes its position.
               s.Attributes().PutEmptyMap("m");
               s.Attributes().PutDouble("n", -std::numeric_limits<double>::infinity());
             }),
       {"-3|1000000000000000000000|true|<unknown-attribute-type>|-Inf", "i=-3,d=1e+21,t=true,m={},n=-Infinity",
        "Unset:"}},
      {"from attributes, empty values", "name: {from_attributes: [e]}\n",
       named("old", [](ptrace::Span s) { s.Attributes().PutStr("e", ""); }), {"", "e=", "Unset:"}},
      {"to attributes",
       "name: {to_attributes: {rules: ['^/api/v1/document/(?P<documentId>.*)/update$']}}\n",
       named("/api/v1/document/12345678/update"),
       {"/api/v1/document/{documentId}/update", "documentId=12345678", "Unset:"}},
      {"to attributes, keep the name",
       "name: {to_attributes: {rules: ['^/api/v1/document/(?P<documentId>.*)/update$'], keep_original_name: true}}\n",
       named("/api/v1/document/12345678/update"), {"/api/v1/document/12345678/update", "documentId=12345678", "Unset:"}},
      {"to attributes, replaces an attribute",
       "name: {to_attributes: {rules: ['/(?P<id>[0-9]+)']}}\n",
       named("/x/42/y", [](ptrace::Span s) { s.Attributes().PutStr("id", "old"); }), {"/x/{id}/y", "id=42", "Unset:"}},
      {"two rules chain", "name: {to_attributes: {rules: ['^/(?P<version>v[0-9])/', '/doc/(?P<id>[0-9]+)$']}}\n",
       named("/v1/doc/7"), {"/{version}/doc/{id}", "version=v1,id=7", "Unset:"}},
      {"two rules, break after match",
       "name: {to_attributes: {rules: ['^/(?P<version>v[0-9])/', '/doc/(?P<id>[0-9]+)$'], break_after_match: true}}\n",
       named("/v1/doc/7"), {"/{version}/doc/7", "version=v1", "Unset:"}},
      {"first rule misses", "name: {to_attributes: {rules: ['^nothing(?P<x>.)', '/doc/(?P<id>[0-9]+)$'], "
                            "break_after_match: true}}\n",
       named("/v1/doc/7"), {"/v1/doc/{id}", "id=7", "Unset:"}},
      {"empty name untouched", "name: {to_attributes: {rules: ['^(?P<all>.*)$']}}\n", named(""), {"", "", "Unset:"}},
      {"leftmost match only", "name: {to_attributes: {rules: ['(?P<n>[0-9]+)']}}\n", named("a1b22"),
       {"a{n}b22", "n=1", "Unset:"}},
      {"optional group absent", "name: {to_attributes: {rules: ['^(?P<a>x)?(?P<b>y)$']}}\n", named("y"),
       {"{b}", "a=,b=y", "Unset:"}},
      {"nested group", "name: {to_attributes: {rules: ['^(?P<outer>a(?P<inner>b))c$']}}\n", named("abc"),
       {"{outer}c", "outer=ab,inner=b", "Unset:"}},
      {"unnamed group", "name: {to_attributes: {rules: ['^(x)-(?P<n>y)$']}}\n", named("x-y"),
       {"{}-{n}", "=x,n=y", "Unset:"}},
      {"no groups", "name: {to_attributes: {rules: ['^abc$']}}\n", named("abc"), {"abc", "", "Unset:"}},
      {"rename then extract", "name: {from_attributes: [a, b], separator: /, to_attributes: {rules: ['^(?P<first>[a-z])/']}}\n",
       named("old", ab), {"{first}/b", "a=a,b=b,first=a", "Unset:"}},
      {"status error", "status: {code: Error, description: failed}\n", named("n"), {"n", "", "Error:failed"}},
      {"status error, no description", "status: {code: Error}\n",
       named("n", [](ptrace::Span s) { s.Status().SetMessage("was"); }), {"n", "", "Error:"}},
      {"status ok clears the message", "status: {code: Ok}\n",
       named("n", [](ptrace::Span s) {
         // Both values differ from the expected outcome, so the case shows that Ok replaces the
         // code and also empties the message.
         s.Status().SetCode(ptrace::StatusCodeError);
         s.Status().SetMessage("was");
       }),
       {"n", "", "Ok:"}},
      {"status unset", "status: {code: Unset}\n",
       named("n", [](ptrace::Span s) { s.Status().SetCode(ptrace::StatusCodeOk); }), {"n", "", "Unset:"}},
      {"excluded span keeps everything",
       "exclude: {match_type: strict, span_names: [old]}\nname: {from_attributes: [a]}\nstatus: {code: Ok}\n",
       named("old", [](ptrace::Span s) {
         // If the exclusion failed, the name would become "new", the code Ok and the message
         // empty, so each part of the damage would be visible.
         s.Attributes().PutStr("a", "new");
         s.Status().SetMessage("kept");
       }),
       {"old", "a=new", "Unset:kept"}},
      {"included span", "include: {match_type: regexp, span_names: ['^ol']}\nname: {from_attributes: [a]}\n",
       named("old", [](ptrace::Span s) { s.Attributes().PutStr("a", "new"); }), {"new", "a=new", "Unset:"}},
  };
  for (const auto& c : cases) {
    auto cfg = Decode(c.yaml);
    ASSERT_OK(cfg) << c.name;
    auto sp = SpanProcessor::New(*cfg);
    ASSERT_OK(sp) << c.name;
    auto td = ptrace::NewTraces();
    auto rs = td.ResourceSpans().AppendEmpty();
    rs.Resource().Attributes().PutStr("service.name", "svc");
    auto span = rs.ScopeSpans().AppendEmpty().Spans().AppendEmpty();
    c.setup(span);
    // ProcessTraces is used rather than ProcessSpan because only it applies the include and
    // exclude selection.
    auto r = (*sp)->ProcessTraces(Context(), td);
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(See(span), c.want) << c.name;
  }
}

// Through the factory and the processor helper: every span of the batch, in every resource.
TEST(SpanProcessor, ThroughTheFactory) {
  auto cfg = Decode("name: {from_attributes: [k]}\ninclude: {match_type: strict, services: [svc]}\n");
  ASSERT_OK(cfg);
  std::vector<std::string> names;
  auto next = consumer::NewTraces([&](const Context&, const ptrace::Traces& td) {
    // Records names by resource and then by span, which fixes the order of the final comparison.
    // Each resource built below has a single scope, hence At(0).
    for (int64_t i = 0; i < td.ResourceSpans().Len(); ++i) {
      auto spans = td.ResourceSpans().At(i).ScopeSpans().At(0).Spans();
      for (int64_t j = 0; j < spans.Len(); ++j) names.emplace_back(spans.At(j).Name());
    }
    return Error();
  });
  auto p = NewFactory()->CreateTraces(Context(), Settings(), confmap::NewConfig(*cfg), *next);
  ASSERT_OK(p);
  auto td = ptrace::NewTraces();
  for (const char* service : {"svc", "other"}) {
    auto rs = td.ResourceSpans().AppendEmpty();
    rs.Resource().Attributes().PutStr("service.name", service);
    auto spans = rs.ScopeSpans().AppendEmpty().Spans();
    // Both services get the same k values, so the spans of "other" can keep "old" only because of
    // the selection, not because the attribute is missing.
    for (const char* k : {"x", "y"}) {
      auto s = spans.AppendEmpty();
      s.SetName("old");
      s.Attributes().PutStr("k", k);
    }
  }
  ASSERT_OK((*p)->ConsumeTraces(Context(), td));
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "old", "old"}));
}

// One processor on many threads, each with batches of its own.
TEST(SpanProcessor, ConcurrentCalls) {
  auto cfg = Decode(
      "include: {match_type: regexp, span_names: ['^/doc']}\n"
      "name: {to_attributes: {rules: ['^/doc/(?P<id>[0-9]+)']}}\nstatus: {code: Ok}\n");
  ASSERT_OK(cfg);
  auto sp = SpanProcessor::New(*cfg);
  ASSERT_OK(sp);
  // Atomic because the threads count their failures into it concurrently; the assertion itself
  // runs once, after they have ended.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value since the loop goes on changing t; the processor and
    // the counter are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        auto td = ptrace::NewTraces();
        auto span = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty();
        // As i stays below 100, the numbers never repeat across threads: thread 2 at step 5 uses
        // 2005. Text leaking from another call would show up as a wrong id.
        span.SetName("/doc/" + std::to_string(t * 1000 + i));
        // The order matters: the processor runs first, and the id is read only once the name is
        // known to be rewritten, by which time the rule has put the attribute.
        if (!(*sp)->ProcessTraces(Context(), td).ok() || span.Name() != "/doc/{id}" ||
            span.Attributes().Get("id").first.Str() != std::to_string(t * 1000 + i)) {
          ++wrong;
        }
      }
    });
  }
  // Joining comes before the count is read and before the captured locals go away; destroying a
  // thread that is still joinable would end the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kes::spanprocessor
