/*
 * Exercises the text rules of types and IDs, the texts of kinds and stability levels, and the
 * function wrappers for start and shutdown. The larger tests walk a table: in the type and ID
 * tables a row with an empty err must parse, and any other row must fail with exactly that
 * message. Error texts are therefore part of what is fixed here, down to how the offending input
 * is quoted. The death tests cover the calls that end the process instead of returning an error.
 */
#include <gtest/gtest.h>

#include "core/component/component.h"
#include "core/component/telemetry.h"
#include "tools/testmain/status_matchers.h"

namespace kes::component {
namespace {

TEST(TypeTest, Rule) {
  struct Case {
    std::string text;
    std::string err;
  };
  // The length limit is pinned from both sides: 63 letters pass and 64 fail. The row ending in a
  // newline shows that a trailing line break is refused too, and that the message prints it in
  // escaped form.
  const std::vector<Case> cases = {
      {"otlp", ""},
      {"a", ""},
      {"otlp_grpc2", ""},
      {std::string(63, 'a'), ""},
      {std::string(64, 'a'), "invalid character(s) in type \"" + std::string(64, 'a') + "\""},
      {"", "id must not be empty"},
      {"1otlp", "invalid character(s) in type \"1otlp\""},
      {"my-type", "invalid character(s) in type \"my-type\""},
      {"otlp\n", "invalid character(s) in type \"otlp\\n\""},
      {"_x", "invalid character(s) in type \"_x\""},
  };
  for (const auto& c : cases) {
    Result<Type> t = NewType(c.text);
    if (c.err.empty()) {
      // ASSERT rather than EXPECT, because the next lines read the value through t, which exists
      // only after a successful parse.
      ASSERT_OK(t) << c.text;
      EXPECT_EQ(t->String(), c.text);
      EXPECT_EQ(t->MarshalText(), c.text);
    } else {
      ASSERT_FALSE(t.ok()) << c.text;
      EXPECT_EQ(t.error().Message(), c.err);
    }
  }
}

TEST(IDTest, UnmarshalText) {
  struct Case {
    std::string text;
    std::string type, name, err;
  };
  // One name exactly at the limit of 1024 bytes and one a single byte above it.
  const std::string long_name(1024, 'n');
  const std::string too_long(1025, 'n');
  std::string wide;
  // 400 characters of three bytes make 1200 bytes, so this name is refused although it has far
  // fewer than 1024 characters. The expected message accordingly counts 1200.
  for (int i = 0; i < 400; ++i) wide += "\xE6\x97\xA5";  // 日, three bytes
  // The messages also fix what is quoted and which check comes first. A bad name is quoted alone
  // and trimmed, while a bad type or an empty part is quoted with the whole text. In the last row
  // both parts are bad and the name is the one reported.
  const std::vector<Case> cases = {
      {"otlp", "otlp", "", ""},
      {" otlp / primary ", "otlp", "primary", ""},
      {"otlp/a/b", "otlp", "a/b", ""},
      {"otlp/a-b.c_d", "otlp", "a-b.c_d", ""},
      {"otlp/\xE6\x97\xA5\xE6\x9C\xAC", "otlp", "\xE6\x97\xA5\xE6\x9C\xAC", ""},
      {"otlp/" + long_name, "otlp", long_name, ""},
      {"otlp/\xCD\xB8", "otlp", "\xCD\xB8", ""},  // U+0378 is unassigned: accepted
      {"\xC2\xA0otlp\xE3\x80\x80", "otlp", "", ""},  // NBSP and ideographic space are trimmed
      {"otlp/", "", "", "in \"otlp/\" id: the part after / should not be empty"},
      {"otlp/  ", "", "", "in \"otlp/  \" id: the part after / should not be empty"},
      {"/x", "", "", "in \"/x\" id: the part before / should not be empty"},
      {"", "", "", "id must not be empty"},
      {"   ", "", "", "id must not be empty"},
      {"otlp/a b", "", "", "in \"a b\" id: invalid character(s) in name \"a b\""},
      {"otlp/a$b", "", "", "in \"a$b\" id: invalid character(s) in name \"a$b\""},               // Sc
      {"otlp/a\xE2\x80\x8B", "", "", "in \"a\\u200b\" id: invalid character(s) in name \"a\\u200b\""},  // Cf
      {"otlp/\xEE\x80\x80", "", "", "in \"\\ue000\" id: invalid character(s) in name \"\\ue000\""},  // Co
      {"otlp/a\xFF", "", "", "in \"a\\xff\" id: invalid character(s) in name \"a\\xff\""},
      {"otlp/" + too_long, "", "", "in \"" + too_long + "\" id: name \"" + too_long + "\" is longer than 1024 characters (1025 characters)"},
      {"otlp/" + wide, "", "", "in \"" + wide + "\" id: name \"" + wide + "\" is longer than 1024 characters (1200 characters)"},
      {"1otlp/x", "", "", "in \"1otlp/x\" id: invalid character(s) in type \"1otlp\""},
      {"Bad-Type/bad name", "", "", "in \"bad name\" id: invalid character(s) in name \"bad name\""},
  };
  for (const auto& c : cases) {
    // A fresh ID for each row, so that no row can pass on values left behind by an earlier one.
    ID id;
    Error err = id.UnmarshalText(c.text);
    if (c.err.empty()) {
      ASSERT_OK(err) << c.text << ": " << err.Message();
      EXPECT_EQ(id.Type().String(), c.type);
      EXPECT_EQ(id.Name(), c.name);
    } else {
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err.Message(), c.err) << c.text;
    }
  }
}

TEST(IDTest, WrappedCauseAndTextForm) {
  ID id;
  Error err = id.UnmarshalText("otlp/a b");
  // The outer message repeats the cause behind a prefix. The cause must also stay reachable as an
  // error of its own, without that prefix.
  ASSERT_EQ(errors::Unwrap(err).size(), 1u);
  EXPECT_EQ(errors::Unwrap(err)[0].Message(), "invalid character(s) in name \"a b\"");

  // The same ID object is used again after the failed parse; a later success sets both parts.
  ASSERT_OK(id.UnmarshalText(" otlp / primary "));
  EXPECT_EQ(id.String(), "otlp/primary");
  EXPECT_EQ(id, MustNewIDWithName("otlp", "primary"));
  EXPECT_EQ(MustNewID("otlp").String(), "otlp");
  EXPECT_EQ(MustNewID("otlp").MarshalText(), "otlp");
  EXPECT_NE(MustNewID("otlp"), MustNewIDWithName("otlp", "x"));
  // The constructor takes a name with spaces, which UnmarshalText would refuse, so the text of an
  // ID built this way need not parse back.
  EXPECT_EQ(ID(MustNewType("x"), "any name at all").String(), "x/any name at all");
  // Equal IDs must hash alike or lookups in unordered containers would miss them. Nothing is asked
  // of different IDs, whose hashes may collide.
  EXPECT_EQ(std::hash<ID>()(MustNewID("a")), std::hash<ID>()(MustNewID("a")));
}

// EXPECT_DEATH runs the statement in a child process and matches its error output against a
// regular expression, hence the escaped parentheses.
TEST(IDDeathTest, MustNewTypeStops) { EXPECT_DEATH(MustNewType("1bad"), "invalid character\\(s\\) in type"); }

TEST(TypeTest, StaticTypeIsMadeOnce) {
  const Type& a = StaticType<"batch">();
  EXPECT_EQ(a.String(), "batch");
  // Addresses are compared, not texts. Both uses of "batch" give the template an argument with the
  // same characters, so they reach the same instantiation and its one static object; "debug" has
  // another.
  EXPECT_EQ(&a, &StaticType<"batch">());
  EXPECT_NE(&a, &StaticType<"debug">());
}

TEST(IDDeathTest, StaticTypeStopsOnAnInvalidName) {
  // The name is a template argument, yet it is checked only when the function first runs, so a bad
  // one compiles and stops the process at that call.
  EXPECT_DEATH(StaticType<"1bad">(), "invalid character\\(s\\) in type");
}

TEST(KindTest, Texts) {
  EXPECT_EQ(KindReceiver.String(), "Receiver");
  EXPECT_EQ(KindProcessor.String(), "Processor");
  EXPECT_EQ(KindExporter.String(), "Exporter");
  EXPECT_EQ(KindExtension.String(), "Extension");
  EXPECT_EQ(KindConnector.String(), "Connector");
  EXPECT_NE(KindReceiver, KindExporter);
}

TEST(StabilityLevelTest, TextsAndMessages) {
  // The position of a row is the numeric value of its level, so the order of the rows matters.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"Undefined", "Stability level of component is undefined"},
      {"Unmaintained",
       "Unmaintained component. Actively looking for contributors. Component will become deprecated after 3 months "
       "of remaining unmaintained."},
      {"Deprecated", "Deprecated component. Will be removed in future releases."},
      {"Development", "Development component. May change in the future."},
      {"Alpha", "Alpha component. May change in the future."},
      {"Beta", "Beta component. May change in the future."},
      {"Stable", "Stable component."},
  };
  for (int32_t i = 0; i < 7; ++i) {
    StabilityLevel l(i);
    EXPECT_EQ(l.String(), table[i].first);
    EXPECT_EQ(l.LogMessage(), table[i].second);
    // 99 lies outside the table, so the comparison below holds only if parsing really overwrote
    // the value.
    StabilityLevel parsed(99);
    ASSERT_OK(parsed.UnmarshalText(table[i].first));
    EXPECT_EQ(parsed, l);
  }
  // Values just outside 0 to 6 have an empty text, while the log message falls back to the one for
  // an undefined level.
  EXPECT_EQ(StabilityLevel(7).String(), "");
  EXPECT_EQ(StabilityLevel(7).LogMessage(), "Stability level of component is undefined");
  EXPECT_EQ(StabilityLevel(-1).String(), "");
}

TEST(StabilityLevelTest, Parsing) {
  StabilityLevel l;
  ASSERT_OK(l.UnmarshalText("BETA"));
  EXPECT_EQ(l, StabilityLevelBeta);
  // Case is folded by Unicode rules and not just for ASCII letters: the two bytes C4 B0 stand in
  // for the "i" of "unmaintained".
  ASSERT_OK(l.UnmarshalText("UNMA\xC4\xB0NTAINED"));  // U+0130 lower-cases to 'i'
  EXPECT_EQ(l, StabilityLevelUnmaintained);
  // Unlike the parts of an ID, a level text is not trimmed, so one leading space makes it unknown.
  EXPECT_EQ(l.UnmarshalText(" beta").Message(), "unsupported stability level: \" beta\"");
  EXPECT_EQ(l.UnmarshalText("gold").Message(), "unsupported stability level: \"gold\"");
}

TEST(FuncTest, UnsetFunctionsSucceed) {
  StartFunc start;
  ShutdownFunc shutdown;
  // A null host is fine here because an unset wrapper returns before it would use its arguments.
  EXPECT_OK(start.Start(Context(), nullptr));
  EXPECT_OK(shutdown.Shutdown(Context()));
  Error boom = NewError("boom");
  StartFunc s2([&](const Context&, const std::shared_ptr<Host>&) { return boom; });
  ShutdownFunc d2([&](const Context&) { return boom; });
  // Once a function is set, its error must come through the wrapper unchanged.
  EXPECT_EQ(s2.Start(Context(), nullptr), boom);
  EXPECT_EQ(d2.Shutdown(Context()), boom);
}

}  // namespace
}  // namespace kes::component
