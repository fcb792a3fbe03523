#include "collection/pkg/sampling/tracestate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collection/pkg/sampling/sampling_errors.h"
#include "tools/testmain/status_matchers.h"

namespace kes::sampling {
namespace {

std::string Serialized(const W3CTraceState& s) {
  std::string out;
  s.Serialize(out);
  return out;
}

std::string Repeat(std::string_view piece, int n, std::string_view sep) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += piece;
  }
  return out;
}

// Accepted headers: the serialised form and the t-value and r-value of the `ot` member. What
// parses re-serialises to something that parses to the same state.
TEST(W3CTraceState, AcceptedGolden) {
  struct Case {
    std::string name;
    std::string text;
    std::string serialized;
    std::string tvalue;
    std::string rvalue;
  };
  const std::string members32 = Repeat("a=1", 32, ",");
  const std::string tenant_ok = std::string(241, 't') + "@" + std::string(14, 's') + "=v";
  const std::vector<Case> cases = {
      {"empty", "", "", "", ""},
      {"th 0", "ot=th:0", "ot=th:0", "0", ""},
      {"th 8", "ot=th:8", "ot=th:8", "8", ""},
      {"rv upper case kept", "ot=rv:0123456789ABCD", "ot=rv:0123456789ABCD", "", "0123456789ABCD"},
      {"ot moves first, blanks dropped", "a=1, ot=th:8 ,b=2", "ot=th:8,a=1,b=2", "8", ""},
      {"tabs dropped", "\ta=1\t,\tb=2", "a=1,b=2", "", ""},
      {"later th wins", "ot=th:8;th:c", "ot=th:c", "c", ""},
      {"extra sub-keys after th", "ot=foo:bar;th:8", "ot=th:8;foo:bar", "8", ""},
      {"full ot", "ot=x:y;th:8;rv:0123456789abcd", "ot=rv:0123456789abcd;th:8;x:y", "8", "0123456789abcd"},
      {"empty sub-key value", "ot=a:", "ot=a:", "", ""},
      {"duplicates kept", "a=1,a=2", "a=1,a=2", "", ""},
      {"inner space in value", "a=b c", "a=b c", "", ""},
      {"tenant starting with a digit", "1t@sys=v", "1t@sys=v", "", ""},
      {"tenant at its limits", tenant_ok, tenant_ok, "", ""},
      {"32 pieces", members32, members32, "", ""},
      {"trailing comma adds no piece", members32 + ",", members32, "", ""},
      {"value ending in a space", "a=b ,c=d", "a=b,c=d", "", ""},
      {"value ending in a space inside", "a=b \t", "a=b", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewW3CTraceState(c.text);
    ASSERT_OK(p.error);
    EXPECT_EQ(Serialized(p.state), c.serialized);
    EXPECT_EQ(p.state.KesValue().TValue(), c.tvalue);
    EXPECT_EQ(p.state.KesValue().RValue(), c.rvalue);
    const std::string again_text = Serialized(p.state);
    auto again = NewW3CTraceState(again_text);
    ASSERT_OK(again.error);
    EXPECT_EQ(again.state, p.state);
  }
}

// Refused headers and the text of their (joined) error.
TEST(W3CTraceState, RefusedGolden) {
  const std::string members32 = Repeat("a=1", 32, ",");
  const std::pair<std::string, std::string> cases[] = {
      {members32 + ",b=2", "invalid tracestate size"},  // 33 pieces
      {"," + members32, "invalid tracestate size"},  // leading comma counts
      {"a=1,," + Repeat("b=1", 31, ","), "invalid tracestate size"},  // doubled comma counts
      {"a=" + std::string(1023, 'x'), "invalid tracestate size"},  // 1025 bytes
      {std::string(257, 'k') + "=v", "invalid tracestate size"},  // key over 256 bytes
      {std::string(242, 't') + "@s=v", "invalid tracestate size"},  // tenant over 241 bytes
      {"t@" + std::string(15, 's') + "=v", "invalid tracestate size"},  // system over 14 bytes
      {"ot=th:", "t-value is empty"},  // empty th
      {"ot=th:123456789012345", "t-value exceeds 14 hex digits"},  // th of 15 digits
      {"ot=th:xyz", "parsing \"xyz\": invalid syntax"},  // th not hex
      {"ot=th:8+", "invalid syntax"},  // th with a plus
      {"ot=rv:abc", "r-value must have 14 hex digits"},  // short rv
      {"ot=rv:abc;th:", "r-value must have 14 hex digits; t-value is empty"},  // both faulty
      {"ot=a:" + std::string(255, 'x'), "invalid syntax"},  // ot value over 256 bytes
      {"ot=th:8;", "invalid syntax"},  // ot trailing semicolon
      {"ot=Th:8", "invalid syntax"},  // ot sub-key upper case
      {"ot=th", "invalid syntax"},  // ot part without colon
      {"1a=v", "invalid syntax"},  // simple key starting with a digit
      {"a@b@c=v", "invalid syntax"},  // two at signs
      {"@s=v", "invalid syntax"},  // empty tenant
      {"a", "invalid syntax"},  // member without =
      {"=v", "invalid syntax"},  // empty key
      {"a=", "invalid syntax"},  // empty value
      {"a=b\x01", "invalid syntax"},  // control character
      {"a=" + std::string(257, 'x'), "invalid syntax"},  // value over 256
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto p = NewW3CTraceState(text);
    ASSERT_TRUE(p.error);
    EXPECT_EQ(p.error.Message(), error);
  }
}

// The fixed errors are found by identity, also inside a joined error.
TEST(W3CTraceState, ErrorsByIdentity) {
  const std::string long_text(1025, 'a');
  EXPECT_EQ(NewW3CTraceState(long_text).error, ErrTracestateLimit());
  const std::string long_ot = "a:" + std::string(255, 'x');
  EXPECT_EQ(NewKestrionTraceState(long_ot).error, ErrTracestateLimit());
  EXPECT_EQ(NewW3CTraceState("ot=th:8+").error, ErrTracestateSyntax());
  auto both = NewW3CTraceState("ot=rv:abc;th:");
  EXPECT_TRUE(errors::Is(both.error, ErrRValueDigits()));
  EXPECT_TRUE(errors::Is(both.error, ErrTValueMissing()));
  // A failed member is dropped, the others are kept and every error is reported.
  const std::string mixed_text = std::string(257, 'k') + "=v,ot=th:,b=2";
  auto mixed = NewW3CTraceState(mixed_text);
  EXPECT_TRUE(errors::Is(mixed.error, ErrTracestateLimit()));
  EXPECT_TRUE(errors::Is(mixed.error, ErrTValueMissing()));
  EXPECT_EQ(Serialized(mixed.state), "b=2");
}

TEST(KestrionTraceState, ThresholdsAndCounts) {
  struct Case {
    std::string text;
    uint64_t threshold;
    double probability;
    double adjusted;
  };
  const Case cases[] = {
      {"th:0", 0, 1, 1},
      {"th:8", uint64_t{1} << 55, 0.5, 2},
      {"th:c", uint64_t{3} << 54, 0.25, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = NewKestrionTraceState(c.text);
    ASSERT_OK(p.error);
    auto [th, has] = p.state.TValueThreshold();
    ASSERT_TRUE(has);
    EXPECT_EQ(th.Unsigned(), c.threshold);
    EXPECT_EQ(th.Probability(), c.probability);
    EXPECT_EQ(p.state.AdjustedCount(), c.adjusted);
  }
  KestrionTraceState none;
  EXPECT_EQ(none.AdjustedCount(), 0);
  EXPECT_FALSE(none.HasAnyValue());
}

TEST(KestrionTraceState, UpdateNeverRaisesProbability) {
  auto quarter = ProbabilityToThreshold(0.25);
  ASSERT_OK(quarter);
  struct Case {
    std::string start;
    Threshold update;
    bool fails;
    std::string serialized;
  };
  const Case cases[] = {
      {"th:8", *quarter, false, "th:c"},
      {"th:8", SampleAllThreshold, true, "th:8"},
      {"th:8", SampleNoneThreshold, false, ""},
      {"x:y", SampleAllThreshold, false, "th:0;x:y"},
      {"x:y", SampleNoneThreshold, false, "x:y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    auto p = NewKestrionTraceState(c.start);
    ASSERT_OK(p.error);
    Error err = p.state.UpdateTValueWithSampling(c.update);
    if (c.fails) {
      EXPECT_EQ(err, ErrCannotRaiseProbability());
    } else {
      EXPECT_OK(err);
    }
    std::string out;
    p.state.Serialize(out);
    EXPECT_EQ(out, c.serialized);
  }
}

// The `ot` member is changed in place through KesValue; one left with nothing disappears.
TEST(W3CTraceState, EditInPlace) {
  const std::string text = "a=1,ot=th:8;rv:0123456789abcd,b=2";
  auto p = NewW3CTraceState(text);
  ASSERT_OK(p.error);
  KestrionTraceState& ot = p.state.KesValue();
  ot.SetRValue(MaxRandomnessValue());
  EXPECT_EQ(Serialized(p.state), "ot=rv:ffffffffffffff;th:8,a=1,b=2");
  ot.ClearRValue();
  ot.ClearTValue();
  EXPECT_FALSE(ot.HasAnyValue());
  EXPECT_TRUE(p.state.HasAnyValue());
  EXPECT_EQ(Serialized(p.state), "a=1,b=2");
  ASSERT_EQ(p.state.ExtraValues().size(), 2u);
  EXPECT_EQ(p.state.ExtraValues()[1], (KV{"b", "2"}));
}

}  // namespace
}  // namespace kes::sampling
