/*
 * Checks the encoders and decoders against each other and against hand-written bytes. The table of
 * delay cases runs on statuses that went through both protobuf functions, so details are tested as
 * they come off the wire. Malformed buffers, saturation, UTF-8 errors and the text form are
 * checked with literal values.
 */
#include "core/pdata/rpcstatus/rpcstatus.h"

#include <gtest/gtest.h>
#include "tools/testmain/status_matchers.h"

namespace kes::pdata::rpcstatus {
namespace {

using namespace std::chrono_literals;

TEST(RPCStatusTest, RoundTripAndRetryDelay) {
  Status st{8, "slow down", {Any{"type.googleapis.com/other.Thing", "\x01\x02"}, NewRetryInfo(3s + 5ms)}};
  auto back = UnmarshalProto(MarshalProto(st).value());
  ASSERT_OK(back) << back.error().Message();
  EXPECT_EQ(back->Code, 8);
  EXPECT_EQ(back->Message, "slow down");
  ASSERT_EQ(back->Details.size(), 2u);
  EXPECT_EQ(RetryDelay(*back), std::optional<std::chrono::nanoseconds>(3s + 5ms));
}

TEST(RPCStatusTest, RetryDelayCases) {
  struct Case {
    const char* name;
    std::vector<Any> details;
    std::optional<std::chrono::nanoseconds> want;
  };
  // The bytes 0x0a 0x05 announce a five-byte delay that is not there; they still survive the round
  // trip because UnmarshalProto does not parse a detail's value.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"other type only", {Any{"type.googleapis.com/google.rpc.DebugInfo", ""}}, std::nullopt},
      {"retry info without delay", {Any{std::string(kRetryInfoTypeURL), ""}}, 0ns},
      // An undecodable RetryInfo is skipped; the next one counts.
      {"undecodable first", {Any{std::string(kRetryInfoTypeURL), "\x0a\x05"}, NewRetryInfo(2s)}, 2s},
      {"first wins", {NewRetryInfo(1s), NewRetryInfo(9s)}, 1s},
  };
  for (const auto& c : cases) {
    Status st{14, "x", c.details};
    auto back = UnmarshalProto(MarshalProto(st).value());
    ASSERT_OK(back) << c.name;
    EXPECT_EQ(RetryDelay(*back), c.want) << c.name;
  }
}

TEST(RPCStatusTest, DecodeEdges) {
  auto empty = UnmarshalProto("");
  ASSERT_OK(empty);
  EXPECT_EQ(empty->Code, 0);
  EXPECT_TRUE(empty->Message.empty());
  EXPECT_EQ(DetailsText(*empty), "[]");

  // In order: '{' is 0x7b, field 15 with the group wire type 3, which Skip refuses; a message
  // announcing 16 bytes with 5 left; a code tag without its value; a detail whose type URL
  // announces 9 bytes with none left.
  for (std::string_view bad : {std::string_view("{\"code\":3}"), std::string_view("\x12\x10short", 7),
                               std::string_view("\x08", 1), std::string_view("\x1a\x02\x0a\x09", 4)}) {
    EXPECT_FALSE(UnmarshalProto(bad).ok()) << bad;
  }
}

TEST(RPCStatusTest, OverlongVarintsAndHugeDelays) {
  // A ten-byte varint whose last byte carries more than the 64th bit is malformed.
  EXPECT_FALSE(UnmarshalProto(std::string_view("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 11)).ok());
  // Delays past the range of nanoseconds saturate instead of overflowing.
  const Any huge{std::string(kRetryInfoTypeURL), std::string("\x0a\x0a\x08\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 12)};
  // The seconds varint is eight 0xff bytes and 0x7f, which makes 63 one bits, so ToNanos clamps
  // before it multiplies.
  EXPECT_EQ(RetryDelay(Status{8, "", {huge}}), std::chrono::nanoseconds::max());
}

TEST(RPCStatusTest, EncodingNamesTheInvalidUTF8Field) {
  EXPECT_TRUE(MarshalProto(Status{1, "ok", {Any{"type.googleapis.com/x.Y", "\xff"}}}).ok());  // bytes, not text
  EXPECT_EQ(MarshalProto(Status{1, "bad \xff", {}}).error().Message(),
            "string field contains invalid UTF-8: google.rpc.Status.message");
  // 0xc0 0xaf is an overlong form of '/', which valid UTF-8 excludes.
  EXPECT_EQ(MarshalProto(Status{1, "", {Any{"t/\xc0\xaf", ""}}}).error().Message(),
            "string field contains invalid UTF-8: google.protobuf.Any.type_url");
}

TEST(RPCStatusTest, DetailsText) {
  Status st{3, "bad", {Any{"t/a", "q\"\n\x01"}, Any{"t/b", ""}}};
  EXPECT_EQ(DetailsText(st), "[type_url:\"t/a\" value:\"q\\\"\\n\\x01\" type_url:\"t/b\" value:\"\"]");
}

}  // namespace
}  // namespace kes::pdata::rpcstatus
