/*
 * Exercises the status message from end to end: building it from HTTP statuses and gRPC status
 * errors, its protobuf and JSON encodings, and reading retry delays back out. Expected encodings
 * are written as literal bytes and text, so a change in the output format shows up here even if
 * encoder and decoder still agree with each other.
 */
#include "core/receiver/otlpreceiver/internal/statusutil/statusutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include "tools/testmain/status_matchers.h"

namespace kes::otlpreceiver::statusutil {
namespace {

using namespace std::chrono_literals;

TEST(StatusUtilTest, NewStatusFromMsgAndHTTPCode) {
  struct Case {
    int http;
    grpc::StatusCode code;
  };
  // The last three rows reach the default: 500 gives Unknown rather than Internal, and even the
  // success status 200 gives Unknown.
  const Case cases[] = {
      {400, grpc::StatusCode::INVALID_ARGUMENT},  {401, grpc::StatusCode::UNAUTHENTICATED},
      {403, grpc::StatusCode::PERMISSION_DENIED}, {404, grpc::StatusCode::UNIMPLEMENTED},
      {429, grpc::StatusCode::RESOURCE_EXHAUSTED}, {502, grpc::StatusCode::UNAVAILABLE},
      {503, grpc::StatusCode::UNAVAILABLE},       {504, grpc::StatusCode::UNAVAILABLE},
      {500, grpc::StatusCode::UNKNOWN},           {200, grpc::StatusCode::UNKNOWN},
      {418, grpc::StatusCode::UNKNOWN},
  };
  for (const auto& c : cases) {
    Status st = NewStatusFromMsgAndHTTPCode("the msg", c.http);
    EXPECT_EQ(st.Code, static_cast<int32_t>(c.code)) << c.http;
    EXPECT_EQ(st.Message, "the msg");
    EXPECT_TRUE(st.Details.empty());
  }
}

TEST(StatusUtilTest, ProtoEncodingAndRoundTrip) {
  // code 13, message "x": the fields in number order, zero values left out.
  auto bytes = MarshalProto(Status{13, "x", {}});
  ASSERT_OK(bytes);
  // 08 is field 1 as a varint and 0d its value 13; 12 is field 2 with a length, 01 that length,
  // then the letter x.
  EXPECT_EQ(*bytes, std::string("\x08\x0d\x12\x01x", 5));
  auto empty = MarshalProto(Status{});
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, "");

  // A negative code is a sign-extended varint; details keep their order.
  Status st{-3, "m\xc3\xa9", {NewRetryInfoDetail(RetryInfo{2700ms}), Any{"type.googleapis.com/x.Y", "\x01\x02"}}};
  auto enc = MarshalProto(st);
  ASSERT_OK(enc);
  auto dec = UnmarshalProto(*enc);
  ASSERT_OK(dec) << dec.error().Message();
  // Protobuf writes a negative int32 as a ten-byte varint, so the decoder must narrow it back to
  // 32 bits to yield -3.
  EXPECT_EQ(dec->Code, -3);
  EXPECT_EQ(dec->Message, st.Message);
  ASSERT_EQ(dec->Details.size(), 2u);
  EXPECT_EQ(dec->Details[1].TypeURL, "type.googleapis.com/x.Y");
  EXPECT_EQ(dec->Details[1].Value, "\x01\x02");
  auto retry = GetRetryInfo(*dec);
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(retry->RetryDelay, 2700ms);

  // Field 2 announces five bytes, but only one follows.
  EXPECT_FALSE(UnmarshalProto("\x12\x05x").ok());  // length beyond the end
  EXPECT_FALSE(UnmarshalProto("\x0b").ok());       // group wire type
}

TEST(StatusUtilTest, EncodingsRefuseInvalidUTF8) {
  Status st{13, "bad \xff text", {}};
  EXPECT_FALSE(MarshalProto(st).ok());
  EXPECT_FALSE(MarshalJSON(st).ok());
  // In order: an overlong form of the slash, the surrogate U+D800, U+110000 just past the last
  // code point, and a three-byte sequence cut after two.
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    EXPECT_FALSE(MarshalProto(Status{1, bad, {}}).ok()) << bad;
  }
}

TEST(StatusUtilTest, JSON) {
  struct Case {
    Status st;
    std::string want;
  };
  // Zero fields are left out, so a default status is an empty object. Quotes, backslashes and
  // control characters are escaped while the angle bracket and slash stay as they are. A RetryInfo
  // with an empty body keeps its type but has no retryDelay.
  const Case cases[] = {
      {Status{}, "{}"},
      {Status{13, "x", {}}, R"({"code":13,"message":"x"})"},
      {Status{3, "a\"b\\c\n\x01</>", {}}, R"({"code":3,"message":"a\"b\\c\n\u0001</>"})"},
      {Status{8, "slow down", {NewRetryInfoDetail(RetryInfo{2700ms})}},
       R"({"code":8,"message":"slow down","details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"2.700s"}]})"},
      {Status{14, "", {Any{std::string(kRetryInfoTypeURL), ""}}},
       R"({"code":14,"details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo"}]})"},
  };
  for (const auto& c : cases) {
    auto got = MarshalJSON(c.st);
    ASSERT_OK(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // A detail of a type the encoder does not know cannot be written.
  EXPECT_FALSE(MarshalJSON(Status{8, "x", {Any{"type.googleapis.com/x.Unknown", ""}}}).ok());
  // The type is known here, but its body announces five bytes and holds none, so the detail cannot
  // be decoded for writing.
  EXPECT_FALSE(MarshalJSON(Status{8, "x", {Any{std::string(kRetryInfoTypeURL), "\x0a\x05"}}}).ok());
}

TEST(StatusUtilTest, RetryDelayTexts) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // The fraction has no digits, or three, six or nine, whichever is the shortest that loses
  // nothing: 1500ms gives 1.500s and 1ns needs all nine. A negative delay carries a single leading
  // sign.
  const Case cases[] = {
      {0s, "0s"},           {1s, "1s"},           {1500ms, "1.500s"}, {1000001us, "1.000001s"},
      {1ns, "0.000000001s"}, {-1500ms, "-1.500s"}, {-2s, "-2s"},
  };
  for (const auto& c : cases) {
    auto got = MarshalJSON(Status{8, "", {NewRetryInfoDetail(RetryInfo{c.d})}});
    ASSERT_OK(got);
    EXPECT_EQ(*got, R"({"code":8,"details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":")" +
                        c.want + R"("}]})");
  }
}

TEST(StatusUtilTest, GetRetryInfoTakesTheFirstReadableOne) {
  EXPECT_FALSE(GetRetryInfo(Status{}).has_value());
  // The unrelated detail in front is skipped, and the 3s entry wins over the later 5s one.
  Status st{8, "", {Any{"type.googleapis.com/x.Y", ""}, NewRetryInfoDetail(RetryInfo{3s}), NewRetryInfoDetail(RetryInfo{5s})}};
  ASSERT_TRUE(GetRetryInfo(st).has_value());
  EXPECT_EQ(GetRetryInfo(st)->RetryDelay, 3s);
  // Present without a delay: zero.
  Status bare{8, "", {Any{std::string(kRetryInfoTypeURL), ""}}};
  // An empty body still counts as a RetryInfo, so the result is a zero delay and not an absent
  // one.
  ASSERT_TRUE(GetRetryInfo(bare).has_value());
  EXPECT_EQ(GetRetryInfo(bare)->RetryDelay, 0s);
}

TEST(StatusUtilTest, FromStatusErrorReadsTheDetails) {
  // The inner message differs from the outer one on purpose, to show which of the two ends up in
  // the result.
  auto details = MarshalProto(Status{8, "inner", {NewRetryInfoDetail(RetryInfo{4s})}});
  ASSERT_OK(details);
  pdata::kesgrpc::StatusError se(grpc::StatusCode::RESOURCE_EXHAUSTED, "outer", *details);
  Status st = FromStatusError(se);
  EXPECT_EQ(st.Code, 8);
  EXPECT_EQ(st.Message, "outer");
  ASSERT_EQ(st.Details.size(), 1u);
  EXPECT_EQ(GetRetryInfo(st)->RetryDelay, 4s);

  // Both bytes have the continuation bit set, so the first varint never ends and decoding fails;
  // the details are then dropped without an error.
  pdata::kesgrpc::StatusError garbled(grpc::StatusCode::UNAVAILABLE, "m", "\xff\xff");
  EXPECT_TRUE(FromStatusError(garbled).Details.empty());
}

}  // namespace
}  // namespace kes::otlpreceiver::statusutil
