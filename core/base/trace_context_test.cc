/*
 * Checks the text form of the trace state list and the span context that travels in a Context. The
 * table-driven cases each parse a fresh list and compare its formatted text, so the Insert tests
 * rest on Parse and String too. Together they pin a limit of 32 members, unique keys, and that a
 * refused Insert leaves the list as it was.
 */
#include "core/base/trace_context.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/testmain/status_matchers.h"

namespace kes::trace {
namespace {

// Blanks around a member are dropped, so " a=1 , b=2 " comes back as "a=1,b=2". A repeated key
// fails the whole parse; no value wins.
TEST(TraceState, ParseAndFormat) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"", true, ""},
      {"a=1,b=2", true, "a=1,b=2"},
      {" a=1 , b=2 ", true, "a=1,b=2"},
      {"tenant@sys=v", true, "tenant@sys=v"},
      {"A=1", false, ""},
      {"a", false, ""},
      {"a=1,a=2", false, ""},
      {"a=x=y", false, ""},
  };
  for (const auto& c : cases) {
    auto ts = TraceState::Parse(c.in);
    EXPECT_EQ(ts.ok(), c.ok) << c.in;
    if (ts.ok()) {
      EXPECT_EQ(ts->String(), c.out);
    }
  }
  std::string many;
  // Builds k0 to k32, which is 33 distinct and well-formed members, so only their count can make
  // the parse fail.
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + std::string("k") + std::to_string(i) + "=v";
  EXPECT_FALSE(TraceState::Parse(many).ok());
}

// Each key shares its index with its value: Members(2) gives "k0=v0,k1=v1", and 0 gives an empty
// string. The index shows which member a test moved or lost.
std::string Members(int n, const char* prefix = "k") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string(prefix) + std::to_string(i) + "=v" + std::to_string(i);
  return out;
}

// A known key moves to the front with its new value and the others keep their order. The long
// cases sit at the accepted limits: 256 bytes for a plain key or a value, and 241 before plus 14
// after the @.
TEST(TraceState, InsertPutsTheMemberFirst) {
  struct Case {
    std::string before, key, value, after;
  } cases[] = {
      {"", "k", "v", "k=v"},
      {"a=1,b=2", "c", "3", "c=3,a=1,b=2"},
      {"a=1,b=2", "b", "3", "b=3,a=1"},
      {"a=1,b=2,c=3", "b", "2", "b=2,a=1,c=3"},
      {"a=1", "a", "1", "a=1"},
      {"a=1", "tenant@sys", " x y!~", "tenant@sys= x y!~,a=1"},
      {"a=1", "a0/*_-", "v", "a0/*_-=v,a=1"},
      // A full list loses its last member for a new key, nothing for a known one.
      {Members(32), "new", "x", "new=x," + Members(31)},
      {Members(32), "k31", "x", "k31=x," + Members(31)},
      {Members(32), "k0", "x", "k0=x," + Members(32).substr(std::string("k0=v0,").size())},
      {"a=1", std::string(256, 'a'), "v", std::string(256, 'a') + "=v,a=1"},
      {"a=1", std::string(241, 't') + "@" + std::string(14, 's'), "v",
       std::string(241, 't') + "@" + std::string(14, 's') + "=v,a=1"},
      {"a=1", "k", std::string(256, 'v'), "k=" + std::string(256, 'v') + ",a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + " + " + c.key + "=" + c.value);
    auto ts = TraceState::Parse(c.before);
    ASSERT_OK(ts);
    ASSERT_OK(ts->Insert(c.key, c.value));
    EXPECT_EQ(ts->String(), c.after);
    EXPECT_LE(ts->Len(), 32u);
    EXPECT_EQ(ts->Get(c.key), c.value);
    // What Insert builds parses back to the same list.
    auto again = TraceState::Parse(ts->String());
    ASSERT_OK(again);
    EXPECT_EQ(*again, *ts);
  }
}

// Key and value may view the list's own members, also the one that is moved or dropped.
TEST(TraceState, InsertTakesViewsIntoItsOwnList) {
  auto ts = TraceState::Parse("a=1,b=2");
  ASSERT_OK(ts);
  ASSERT_OK(ts->Insert("b", *ts->Get("a")));
  EXPECT_EQ(ts->String(), "b=1,a=1");
  // Members()[1].first is "a" and Members()[0].second is "1", so the member that supplies the key
  // is itself the one that moves.
  ASSERT_OK(ts->Insert(ts->Members()[1].first, ts->Members()[0].second));
  EXPECT_EQ(ts->String(), "a=1,b=1");

  auto full = TraceState::Parse(Members(32));
  ASSERT_OK(full);
  // Copied beforehand, because the insert below pushes k31=v31 off the list and its value could
  // not be read there afterwards.
  const std::string dropped_value = full->Members().back().second;
  ASSERT_OK(full->Insert("new", full->Members().back().second));
  EXPECT_EQ(full->Members().front(), (std::pair<std::string, std::string>("new", dropped_value)));
  EXPECT_EQ(full->Len(), 32u);
}

// Insert does not trim as Parse does: the key " a" is refused. The lengths 257, 242 and 15 are
// each one above what InsertPutsTheMemberFirst accepts.
TEST(TraceState, InsertRefusesWhatTheRulesRefuse) {
  struct Case {
    std::string key, value, message;
  } cases[] = {
      {"", "v", "trace state: invalid key: "},
      {"A", "v", "trace state: invalid key: A"},
      {"a b", "v", "trace state: invalid key: a b"},
      {" a", "v", "trace state: invalid key:  a"},
      {"a=", "v", "trace state: invalid key: a="},
      {"_a", "v", "trace state: invalid key: _a"},
      {std::string(257, 'a'), "v", "trace state: invalid key: " + std::string(257, 'a')},
      {"@sys", "v", "trace state: invalid key: @sys"},
      {"t@", "v", "trace state: invalid key: t@"},
      {"t@0s", "v", "trace state: invalid key: t@0s"},
      {"t@" + std::string(15, 's'), "v", "trace state: invalid key: t@" + std::string(15, 's')},
      {std::string(242, 't') + "@s", "v", "trace state: invalid key: " + std::string(242, 't') + "@s"},
      {"k", "", "trace state: invalid value: "},
      {"k", "x,y", "trace state: invalid value: x,y"},
      {"k", "x=y", "trace state: invalid value: x=y"},
      {"k", "x ", "trace state: invalid value: x "},
      {"k", "x\ty", "trace state: invalid value: x\ty"},
      {"k", "\xc3\xa9", "trace state: invalid value: \xc3\xa9"},
      {"k", std::string(257, 'v'), "trace state: invalid value: " + std::string(257, 'v')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    auto ts = TraceState::Parse("a=1,k=2");
    ASSERT_OK(ts);
    Error err = ts->Insert(c.key, c.value);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    // The list already holds k, so this also shows that a refused value neither moves nor removes
    // the old member.
    EXPECT_EQ(ts->String(), "a=1,k=2");
  }
}

TEST(SpanContext, CarriedInContext) {
  Context bg;
  EXPECT_FALSE(SpanContextFromContext(bg).IsValid());
  SpanContext sc;
  sc.trace_id[0] = 1;
  sc.span_id[7] = 2;
  sc.trace_flags = 1;
  sc.remote = true;
  // Dereferenced without a check, as ParseAndFormat above expects this same text to parse.
  sc.trace_state = *TraceState::Parse("a=1,b=2");
  Context ctx = ContextWithSpanContext(bg, sc);
  EXPECT_EQ(SpanContextFromContext(ctx), sc);
  EXPECT_TRUE(SpanContextFromContext(ctx).IsSampled());
}

}  // namespace
}  // namespace kes::trace
