/*
 * Checks that span, trace and profile identifiers are read from hexadecimal text and that bad text
 * gives the exact error message.
 */
#include "collection/pkg/ktl/contexts/internal/ctxcommon/ctxcommon.h"

#include <gtest/gtest.h>

#include "tools/testmain/status_matchers.h"

namespace kes::ctxcommon {
namespace {

TEST(ParseIDTest, SpanIDs) {
  struct Case {
    std::string text;
    std::string want;  // hex of the id, or the error
  };
  // Letter case is lost on the way, and an all-zero id parses without error.
  const std::vector<Case> cases = {
      {"0123456789abcdef", "0123456789abcdef"},
      {"0123456789ABCDEF", "0123456789abcdef"},
      {"0123456789AbCdEf", "0123456789abcdef"},
      {"0123456789abcde", "span ids must be 16 hex characters"},
      {"0123456789abcdef0", "encoding/hex: odd length hex string"},
      {"0123456789abcdeg", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0000000000000000", "0000000000000000"},
  };
  for (const auto& c : cases) {
    auto id = ParseSpanID(c.text);
    // One string column serves both outcomes: the id written back in lower case, or the error
    // text.
    EXPECT_EQ(id.ok() ? id->Hex() : id.error().Message(), c.want) << c.text;
  }
}

TEST(ParseIDTest, TraceAndProfileIDsCheckTheirLength) {
  EXPECT_EQ(ParseTraceID("abc").error().Message(), "trace ids must be 32 hex characters");
  EXPECT_EQ(ParseProfileID("abc").error().Message(), "profile ids must be 32 hex characters");
  auto id = ParseTraceID("0102030405060708090a0b0c0d0e0f10");
  ASSERT_OK(id);
  // Bytes follow the text order: the pair 01 lands in byte 0, and 10, which is 16, in byte 15.
  EXPECT_EQ(id->bytes[0], 1);
  EXPECT_EQ(id->bytes[15], 16);
}

}  // namespace
}  // namespace kes::ctxcommon
