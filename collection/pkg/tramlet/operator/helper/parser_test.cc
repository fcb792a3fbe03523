/*
 * Drives the shared parser frame through a toy parser for "k=v" text, and checks the trace, scope
 * name and regex helpers on their own. The ParserFrame tests build a ParserConfig, connect the
 * parser to a FakeOutput with Wire, send an entry through Process and then look at the returned
 * error, the entry received and the log records. Their expectations fix that the parsed result is
 * stored before the sub-parsers and the body replacement read it, and that on_error decides
 * whether a failed entry still goes out. The last test reads such a configuration from YAML and
 * writes the defaults back.
 */
#include <gtest/gtest.h>

#include "collection/pkg/tramlet/entry/field.h"
#include "collection/pkg/tramlet/operator/helper/parser.h"
#include "collection/pkg/tramlet/operator/helper/testing_operators.h"
#include "collection/pkg/tramlet/tramleterrors/agent_error.h"
#include "core/confmap/decode.h"
#include "core/confmap/encode.h"
#include "core/confmap/yaml.h"
#include "tools/testmain/status_matchers.h"

namespace kes::tramlet::helper {
namespace {

using testing::FakeOutput;
using testing::NewObservedSettings;

// Parses "k=v" bodies into a map; anything else fails.
Result<entry::Value> ParseKV(entry::Value v) {
  // The type check has to come first, because the text is read with AsString right after it.
  if (!v.IsString()) return NewError("not a text");
  const std::string& s = v.AsString();
  const size_t eq = s.find('=');
  if (eq == std::string::npos) return NewError("no '='");
  // The split is at the first '=', so "a=b=c" gives key "a" with value "b=c", and "=x" gives an
  // empty key.
  return entry::Value::OfMap({{s.substr(0, eq), entry::Value::String(s.substr(eq + 1))}});
}

// Smallest concrete parser: both entry points hand ParseKV to the frame, so whatever else the
// tests observe comes from ParserOperator and not from this class.
class KVParser final : public ParserOperator {
 public:
  explicit KVParser(ParserOperator p) : ParserOperator(std::move(p)) {}
  Error Process(const Context& ctx, entry::Entry* e) override { return ProcessWith(ctx, e, ParseKV); }
  Error ProcessBatch(const Context& ctx, std::vector<entry::Entry*> entries) override {
    return ProcessBatchWith(ctx, std::move(entries), ParseKV);
  }
};

struct Wired {
  std::shared_ptr<KVParser> op;
  std::shared_ptr<FakeOutput> out;
};

// Returns a value, so it has to use EXPECT: gtest's fatal assertions contain a plain return and
// compile only in void functions. A failed Build is therefore reported, but value() is still
// called after it.
Wired Wire(const ParserConfig& cfg, const component::TelemetrySettings& set) {
  auto p = cfg.Build(set);
  EXPECT_OK(p);
  Wired w{std::make_shared<KVParser>(std::move(p).value()), std::make_shared<FakeOutput>("out")};
  // The output is chosen by id before the operators are handed over. The list passed next also
  // contains the parser itself, and only "out" is named as a target.
  w.op->SetOutputIDs({"out"});
  EXPECT_OK(w.op->SetOutputs({w.op, w.out}));
  return w;
}

// Gives out a raw pointer from entry::New. Entries that reach a FakeOutput are released by its
// destructor through entry::Put, so a test must not free them or use them after its Wired is gone.
entry::Entry* NewBody(entry::Value body) {
  entry::Entry* e = entry::New();
  e->Body = std::move(body);
  return e;
}

// Unwraps the result without a check, so pass only field paths that are known to parse.
entry::Field F(std::string_view t) { return entry::NewField(t).value(); }

TEST(ParserFrame, DefaultsMergeIntoAttributes) {
  auto obs = NewObservedSettings();
  Wired w = Wire(NewParserConfig("p", "kv"), obs.set);
  ASSERT_OK(w.op->Process(Context(), NewBody(entry::Value::String("a=1"))));
  ASSERT_EQ(w.out->received.size(), 1u);
  const entry::Entry* e = w.out->received[0];
  EXPECT_EQ(e->Attributes->at("a"), entry::Value::String("1"));
  EXPECT_EQ(e->Body, entry::Value::String("a=1"));  // the source stays
}

// Covers the two ways in which the body can be written. Storing the result in the whole body
// clashes with a configured body field and Build refuses it, while a path below the body is
// accepted.
TEST(ParserFrame, BodyAndParseTo) {
  auto obs = NewObservedSettings();
  ParserConfig refused = NewParserConfig("p", "kv");
  ASSERT_OK(refused.ParseTo.UnmarshalText("body"));
  refused.BodyField = F("attributes.message");
  auto r = refused.Build(obs.set);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "`parse_to: body` not allowed when `body` is configured");
  // The copy keeps the body field set above, so the changed parse_to alone makes Build succeed.
  ParserConfig below = refused;
  ASSERT_OK(below.ParseTo.UnmarshalText("body.parsed"));
  EXPECT_OK(below.Build(obs.set));

  ParserConfig lift = NewParserConfig("p", "kv");
  // The body is taken from the parsed result: "message=hello" first becomes attributes.message,
  // and that value then replaces the body. The attribute is still there afterwards, so the value
  // is copied and not moved.
  lift.BodyField = F("attributes.message");
  Wired w = Wire(lift, obs.set);
  ASSERT_OK(w.op->Process(Context(), NewBody(entry::Value::String("message=hello"))));
  const entry::Entry* e = w.out->received[0];
  EXPECT_EQ(e->Body, entry::Value::String("hello"));
  EXPECT_EQ(e->Attributes->at("message"), entry::Value::String("hello"));
}

TEST(ParserFrame, MissingSourcePerMode) {
  for (const char* mode : {"send", "drop_quiet"}) {
    SCOPED_TRACE(mode);
    auto obs = NewObservedSettings(log::Level::kInfo);
    ParserConfig cfg = NewParserConfig("p", "kv");
    // The bodies sent below are plain strings, so a path to a key inside the body finds nothing
    // and the parse function has no input.
    cfg.ParseFrom = F("body.missing");
    cfg.OnError = mode;
    Wired w = Wire(cfg, obs.set);
    Error err = w.op->Process(Context(), NewBody(entry::Value::String("x")));
    // In "send" mode the caller gets the error and the entry is passed on all the same, with one
    // log record. In "drop_quiet" mode the same failure gives no error, no output and no record at
    // the observer's info level.
    if (std::string(mode) == "send") {
      ASSERT_TRUE(err);
      const auto* ae = errors::As<tramleterrors::AgentError>(err);
      ASSERT_NE(ae, nullptr);
      EXPECT_EQ(ae->Description, "Entry is missing the expected parse_from field.");
      EXPECT_EQ(ae->Details->at("parse_from"), "body.missing");
      EXPECT_EQ(w.out->received.size(), 1u);
      EXPECT_EQ(obs.logs->FilterMessage("Failed to process entry").size(), 1u);
    } else {
      EXPECT_OK(err);
      EXPECT_TRUE(w.out->received.empty());
      EXPECT_TRUE(obs.logs->All().empty());
      EXPECT_OK(w.op->ProcessBatch(Context(), {NewBody(entry::Value::String("y"))}));
    }
  }
}

// Time and severity both point at absent attributes, while scope name points at one that ParseKV
// produces from "scope=lib". The error must start with the time parser's message, and the entry
// must still arrive with the scope name set.
TEST(ParserFrame, SubParsersReportTheFirstFailure) {
  auto obs = NewObservedSettings();
  ParserConfig cfg = NewParserConfig("p", "kv");
  helper::TimeParser tp;
  tp.ParseFrom = F("attributes.nope");
  tp.Layout = "%Y";
  cfg.TimeParser = tp;
  SeverityConfig sc;
  sc.ParseFrom = F("attributes.nope2");
  cfg.Severity = sc;
  cfg.TraceParser = NewTraceParser();
  helper::ScopeNameParser sn;
  sn.ParseFrom = F("attributes.scope");
  cfg.ScopeNameParser = sn;
  Wired w = Wire(cfg, obs.set);
  entry::Entry* in = NewBody(entry::Value::String("scope=lib"));
  in->TraceFlags = std::string("\x01", 1);
  Error err = w.op->Process(Context(), in);
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the start, so this is a prefix test and the text after
  // the prefix is left open.
  EXPECT_EQ(err.Message().rfind("time parser: log entry does not have the expected parse_from field", 0), 0u)
      << err.Message();
  ASSERT_EQ(w.out->received.size(), 1u);
  const entry::Entry* e = w.out->received[0];
  EXPECT_EQ(e->ScopeName, "lib");       // the later sub-parsers still ran
  EXPECT_EQ(e->TraceFlags, std::string());  // and the trace parser emptied the flags
}

// One entry is parsed three times with new bodies, so values left by an earlier round would show
// up in a later one. Two hex digits make one byte: 32 digits give a 16-byte trace id and 16 digits
// an 8-byte span id, in either letter case.
TEST(TraceParser, HexSources) {
  TraceParser tp = NewTraceParser();
  entry::Entry e;
  e.Body = entry::Value::OfMap({{"trace_id", entry::Value::String("0123456789abcdef0123456789ABCDEF")},
                                {"span_id", entry::Value::String("0123456789abcdef")}});
  // No trace_flags key is in this body, so the preset byte has to be cleared and not kept.
  e.TraceFlags = std::string("\x07", 1);
  ASSERT_OK(tp.Parse(&e));
  EXPECT_EQ(e.TraceID->size(), 16u);
  EXPECT_EQ(e.SpanID->size(), 8u);
  EXPECT_EQ(e.TraceFlags, std::string());

  // Each id is decoded separately: "abc" has an odd number of digits and fails, yet the span id is
  // still stored. The failed trace id ends up empty instead of keeping the 16 bytes from the first
  // round.
  e.Body = entry::Value::OfMap({{"trace_id", entry::Value::String("abc")},
                                {"span_id", entry::Value::String("0123456789abcdef")},
                                {"trace_flags", entry::Value::Int64(1)}});
  Error err = tp.Parse(&e);
  ASSERT_TRUE(err);
  const auto* ae = errors::As<tramleterrors::AgentError>(err);
  ASSERT_NE(ae, nullptr);
  EXPECT_EQ(ae->Description, "Error decoding traces for logs");
  EXPECT_EQ(ae->Details->count("trace_id"), 1u);
  EXPECT_EQ(ae->Details->count("trace_flags"), 1u);  // the integer 1 is one digit
  EXPECT_EQ(ae->Details->count("span_id"), 0u);
  EXPECT_EQ(e.TraceID, std::string());
  EXPECT_EQ(e.SpanID->size(), 8u);

  // The call fails because "zz" is not hex, but the valid flags "01" are still written as one
  // byte.
  e.Body = entry::Value::OfMap({{"trace_flags", entry::Value::String("01")}, {"trace_id", entry::Value::String("zz")}});
  ASSERT_TRUE(tp.Parse(&e));
  EXPECT_EQ(e.TraceFlags, std::string("\x01", 1));
}

TEST(ScopeNameParser, Kinds) {
  ScopeNameParser p;
  p.ParseFrom = F("body.logger");
  entry::Entry e;
  e.ScopeName = "old";
  // An integer is not converted to text, and the failed call must leave the old scope name in
  // place.
  e.Body = entry::Value::OfMap({{"logger", entry::Value::Int64(3)}});
  Error err = p.Parse(&e);
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::As<tramleterrors::AgentError>(err)->Description, "parse_from field does not contain a string");
  EXPECT_EQ(e.ScopeName, "old");
  e.Body = entry::Value::OfMap({{"logger", entry::Value::String("app")}});
  ASSERT_OK(p.Parse(&e));
  EXPECT_EQ(e.ScopeName, "app");
}

TEST(MatchValues, NamedGroupsOnly) {
  RE2 re("(?P<a>\\w+)-(\\d+)(?P<opt>x)?");
  auto m = MatchValues("foo-12", re);
  ASSERT_OK(m);
  // "12" is matched by the unnamed group and so is missing from the map. The optional group took
  // no part in the match, but its name is still present, with an empty string.
  EXPECT_EQ(m.value(), (entry::Map{{"a", entry::Value::String("foo")}, {"opt", entry::Value::String("")}}));
  EXPECT_EQ(MatchValues("nothing", re).error().Message(), "regex pattern does not match");
}

}  // namespace
}  // namespace kes::tramlet::helper

namespace kes::tramlet::helper {
namespace {

// Checks what a partial document leaves to the defaults: parse_from is not given and stays "body",
// and the empty layout_type becomes "strptime". The id from the document replaces the one passed
// to NewParserConfig.
TEST(ParserConfigDecoding, SectionsAndDefaults) {
  auto v = confmap::ParseYAML(
      "id: p\ntype: kv\nparse_to: attributes.parsed\nbody: attributes.parsed.msg\non_error: drop_quiet\n"
      "timestamp:\n  parse_from: attributes.t\n  layout: '%Y'\n  layout_type: ''\n  extra: 1\n"
      "severity:\n  parse_from: attributes.level\n  mapping:\n    error: 5xx\n"
      "trace:\n  span_id:\n    parse_from: attributes.sid\n"
      "scope_name:\n  parse_from: attributes.logger\nunknown: 2\n");
  ASSERT_OK(v);
  confmap::Conf conf = confmap::Conf::NewFromStringMap(v.value());
  ParserConfig cfg = NewParserConfig("kv", "kv");
  // Needed because the document contains the key "unknown", which belongs to no field.
  ASSERT_OK(conf.Unmarshal(cfg, confmap::WithIgnoreUnused()));
  EXPECT_EQ(cfg.ID(), "p");
  EXPECT_EQ(cfg.OnError, "drop_quiet");
  EXPECT_EQ(cfg.ParseFrom.String(), "body");
  EXPECT_EQ(cfg.ParseTo.String(), "attributes.parsed");
  ASSERT_TRUE(cfg.TimeParser.has_value());
  EXPECT_EQ(cfg.TimeParser->LayoutType, "strptime");
  EXPECT_EQ(cfg.TimeParser->ParseFrom->String(), "attributes.t");
  ASSERT_TRUE(cfg.Severity.has_value());
  auto obs = testing::NewObservedSettings();
  // Only span_id is configured in the trace section. The source of the trace id is checked on the
  // built parser, not on the decoded configuration.
  auto built = cfg.Build(obs.set);
  ASSERT_OK(built);
  ASSERT_TRUE(built.value().traceParser.has_value());
  EXPECT_EQ(built.value().traceParser->SpanID->ParseFrom->String(), "attributes.sid");
  EXPECT_EQ(built.value().traceParser->TraceID->ParseFrom->String(), "body.trace_id");  // defaulted
  // The default configuration, written back.
  confmap::Conf out;
  ASSERT_OK(out.Marshal(NewParserConfig("kv", "kv")));
  EXPECT_EQ(out.Get("parse_from"), confmap::Value("body"));
  EXPECT_EQ(out.Get("parse_to"), confmap::Value("attributes"));
  EXPECT_EQ(out.Get("on_error"), confmap::Value("send"));
}

}  // namespace
}  // namespace kes::tramlet::helper
