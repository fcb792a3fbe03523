/*
 * Checks the wire primitives by hand-written bytes: varints and tags are encoded and read back,
 * and bad input must give the exact error text. Skip chains ConsumeTag and ConsumeUnknown the way
 * a decoder does for a field it does not know. The remaining cases cover fixed-width loads, the
 * look-ahead count of repeated fields, and groups nested far deeper than a call stack should
 * follow.
 */
#include "core/pdata/internal/proto/proto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "tools/testmain/status_matchers.h"

namespace kes::pdata::proto {
namespace {

// Takes ints so that bytes above 0x7F need no casts, and appends one by one so that zero bytes do
// not end the string.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(Proto, SovAndVarintRoundTrip) {
  // The values sit on both sides of the seven-bit steps: 127 fits one byte and 128 needs two,
  // 16383 is 2^14 - 1 and the last to fit two. Bit 63 falls into the tenth group.
  struct Case {
    uint64_t v;
    size_t size;
  } cases[] = {{0, 1}, {1, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {uint64_t{1} << 63, 10}, {~uint64_t{0}, 10}};
  for (const auto& c : cases) {
    EXPECT_EQ(Sov(c.v), c.size) << c.v;
    uint8_t buf[16];
    // The encoder writes backwards, so it gets the end of the buffer and returns where the varint
    // starts.
    uint8_t* start = EncodeVarint(buf + 16, c.v);
    ASSERT_EQ(static_cast<size_t>(buf + 16 - start), c.size);
    std::string_view in(reinterpret_cast<char*>(start), c.size);
    size_t pos = 0;
    uint64_t back = 0;
    ASSERT_OK(ConsumeVarint(in, pos, &back));
    EXPECT_EQ(back, c.v);
    EXPECT_EQ(pos, c.size);
  }
  // Zigzag maps -1 to 1 and 64 to 128, the first value that needs two bytes.
  EXPECT_EQ(Soz(-1), 1u);
  EXPECT_EQ(Soz(64), 2u);
}

TEST(Proto, TagBytesOfLargeFields) {
  uint8_t buf[4];
  // 16 << 3 | 5 is 133: the low seven bits (5) with the continuation bit give 0x85, then 133 >> 7
  // = 1.
  uint8_t* p = EncodeVarint(buf + 4, (16 << 3) | kWireI32);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), buf + 4 - p), B({0x85, 0x01}));
  // 1000 << 3 | 2 is 8002: low seven bits 0x42 become 0xC2, and 8002 >> 7 = 0x3E.
  p = EncodeVarint(buf + 4, (1000 << 3) | kWireLen);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), buf + 4 - p), B({0xC2, 0x3E}));
}

TEST(Proto, DecodeErrors) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {B({0x00}), "proto: Link: illegal field=0 (tag=0, pos=1)"},
      {B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "proto: integer overflow"},
      {B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), "proto: integer overflow"},
      {B({0x80}), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    int32_t f;
    uint8_t wt;
    Error e = ConsumeTag(c.in, pos, &f, &wt);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), c.want);
  }
  size_t pos = 0;
  std::string_view payload;
  // The tenth byte sets bit 63, so the length is 2^63, negative as a signed value.
  std::string neg = B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
  EXPECT_EQ(ConsumeLen(neg, pos, &payload).Message(), "proto: negative length found during unmarshaling");
  pos = 0;
  EXPECT_TRUE(errors::Is(ConsumeLen(B({0x05, 0x01}), pos, &payload), ErrUnexpectedEOF()));
}

// Skips the field whose tag starts the input, returning the error text or the end position.
std::string Skip(const std::string& in) {
  size_t pos = 0;
  int32_t f;
  uint8_t wt;
  if (Error e = ConsumeTag(in, pos, &f, &wt)) return e.Message();
  if (Error e = ConsumeUnknown(in, pos, wt)) return e.Message();
  return "pos=" + std::to_string(pos);
}

TEST(Proto, SkipUnknownFields) {
  // The tag 0x0F is field 1 with wire type 7. As the last byte it reports the end of input,
  // because that check comes before the one on the type.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"varint", B({0x08, 0x96, 0x01}), "pos=3"},
      {"fixed64", B({0x09, 1, 2, 3, 4, 5, 6, 7, 8}), "pos=9"},
      {"len", B({0x0A, 0x02, 0x61, 0x62}), "pos=4"},
      {"fixed32", B({0x0D, 1, 2, 3, 4}), "pos=5"},
      {"fixed32 short", B({0x0D, 1, 2}), "unexpected EOF"},
      {"wire 7 with more", B({0x0F, 0x00}), "proto: illegal wireType 7"},
      {"wire 7 last byte", B({0x0F}), "unexpected EOF"},
      // group 1 { varint f2; group 3 { }; len f4 } end group 1 as the last byte
      {"nested group", B({0x0B, 0x10, 0x01, 0x1B, 0x1C, 0x22, 0x01, 0x61, 0x0C}), "pos=9"},
      {"end group outside", B({0x0C, 0x00}), "proto: unexpected end of group"},
      {"group cut", B({0x0B, 0x10}), "unexpected EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(Skip(c.in), c.want) << c.name;
}

TEST(Proto, FixedWidthLittleEndian) {
  std::string in = B({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09});
  // Starting at 1 makes the load unaligned. Bytes 02 to 09 are read lowest first, so 09 ends up on
  // top.
  size_t pos = 1;
  uint64_t v64 = 0;
  ASSERT_OK(ConsumeI64(in, pos, &v64));
  EXPECT_EQ(v64, 0x0908070605040302u);
  EXPECT_EQ(pos, 9u);
  EXPECT_TRUE(errors::Is(ConsumeI64(in, pos, &v64), ErrUnexpectedEOF()));
  pos = 5;
  uint32_t v32 = 0;
  ASSERT_OK(ConsumeI32(in, pos, &v32));
  EXPECT_EQ(v32, 0x09080706u);
  // Three bytes are left, one short of a fixed32.
  pos = 6;
  EXPECT_TRUE(errors::Is(ConsumeI32(in, pos, &v32), ErrUnexpectedEOF()));
}

TEST(Proto, CountLenRun) {
  // 0x12 is field 2, length-delimited. The two-byte tag 0x82 0x01 is the value 0x82 (field 16),
  // and the length 0x80 0x01 is 128.
  struct Case {
    const char* name;
    std::string in;
    uint64_t tag;
    size_t want;
  } cases[] = {
      {"empty", "", 0x12, 0},
      {"a run up to another field", B({0x12, 0x00, 0x12, 0x01, 0x61, 0x08, 0x01, 0x12, 0x00}), 0x12, 2},
      {"to the end", B({0x12, 0x00, 0x12, 0x00, 0x12, 0x00}), 0x12, 3},
      {"two-byte tag", B({0x82, 0x01, 0x00, 0x82, 0x01, 0x01, 0x61, 0x0A, 0x00}), 0x82, 2},
      {"long length", B({0x12, 0x80, 0x01}) + std::string(128, 'x') + B({0x12, 0x00}), 0x12, 2},
      {"same field, other wire type", B({0x12, 0x00, 0x10, 0x01}), 0x12, 1},
      {"a cut element is not counted", B({0x12, 0x00, 0x12, 0x05, 0x61}), 0x12, 1},
      {"a cut length is not counted", B({0x12, 0x00, 0x12, 0x80}), 0x12, 1},
      {"a cut tag", B({0x12, 0x00, 0x82}), 0x12, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(CountLenRun(c.in, 0, c.tag), c.want) << c.name;
}

TEST(Proto, DeepGroupsSkipWithoutRecursion) {
  std::string in;
  // 0x0B opens group 1 and 0x0C closes it. A skipper that recursed would need 100,000 stack
  // frames.
  for (int i = 0; i < 100000; ++i) in.push_back(0x0B);
  for (int i = 0; i < 100000; ++i) in.push_back(0x0C);
  EXPECT_EQ(Skip(in), "pos=200000");
  // One group now stays open, so the search for its end tag runs out of input.
  in.pop_back();
  EXPECT_EQ(Skip(in), "unexpected EOF");
}

}  // namespace
}  // namespace kes::pdata::proto
