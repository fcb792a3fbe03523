/*
 * Checks the status codec from both ends: messages built with MarshalProto and NewRetryInfo are
 * decoded again, and hand-written bytes cover inputs that must fail. The retry-delay table goes
 * through the wire form as well, so it exercises encoder and decoder together.
 */
#include "core/exporter/otlpexporter/internal/rpcstatus/rpcstatus.h"

#include <gtest/gtest.h>

namespace kes::otlpexporter::rpcstatus {
namespace {

using namespace std::chrono_literals;

TEST(RPCStatusTest, RoundTripAndRetryDelay) {
  Status st{8, "slow down", {Any{"type.googleapis.com/other.Thing", "\x01\x02"}, NewRetryInfo(3s + 5ms)}};
  auto back = UnmarshalProto(MarshalProto(st));
  ASSERT_TRUE(back.ok()) << back.error().Message();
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
  // nullopt and 0ns are distinct results: the first means no usable RetryInfo, the second a
  // RetryInfo whose delay is missing.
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
    auto back = UnmarshalProto(MarshalProto(st));
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_EQ(RetryDelay(*back), c.want) << c.name;
  }
}

TEST(RPCStatusTest, DecodeEdges) {
  auto empty = UnmarshalProto("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Code, 0);
  EXPECT_TRUE(empty->Message.empty());
  EXPECT_EQ(DetailsText(*empty), "[]");

  // In order: '{' is 0x7b, field 15 with group wire type 3; a message claiming 16 bytes with 5
  // present; a code tag with no value; a detail whose type URL claims 9 bytes with none left.
  for (std::string_view bad : {std::string_view("{\"code\":3}"), std::string_view("\x12\x10short", 7),
                               std::string_view("\x08", 1), std::string_view("\x1a\x02\x0a\x09", 4)}) {
    EXPECT_FALSE(UnmarshalProto(bad).ok()) << bad;
  }
}

TEST(RPCStatusTest, DetailsText) {
  Status st{3, "bad", {Any{"t/a", "q\"\n\x01"}, Any{"t/b", ""}}};
  EXPECT_EQ(DetailsText(st), "[type_url:\"t/a\" value:\"q\\\"\\n\\x01\" type_url:\"t/b\" value:\"\"]");
}

}  // namespace
}  // namespace kes::otlpexporter::rpcstatus
