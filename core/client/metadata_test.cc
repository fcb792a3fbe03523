#include "core/client/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/client/lower.h"

namespace kes::client {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::vector<std::string> AllKeys(const Metadata& md) {
  std::vector<std::string> keys;
  for (const std::string& k : md.Keys()) keys.push_back(k);
  return keys;
}

TEST(Metadata, EmptyHasNoKeys) {
  for (const Metadata& md : {Metadata(), NewMetadata({})}) {
    EXPECT_THAT(md.Get("anything"), IsEmpty());
    EXPECT_THAT(AllKeys(md), IsEmpty());
    EXPECT_TRUE(md.Keys().empty());
  }
}

TEST(Metadata, CaseInsensitiveLookup) {
  Metadata md = NewMetadata({{"X-Tenant-ID", {"acme"}}, {"authorization", {"a", "b"}}});
  for (const char* key : {"X-Tenant-ID", "x-tenant-id", "X-TENANT-ID", "x-TeNaNt-Id"}) {
    SCOPED_TRACE(key);
    EXPECT_THAT(md.Get(key), ElementsAre("acme"));
  }
  EXPECT_THAT(md.Get("Authorization"), ElementsAre("a", "b"));
  EXPECT_THAT(md.Get("x-tenant"), IsEmpty());
  EXPECT_THAT(AllKeys(md), UnorderedElementsAre("x-tenant-id", "authorization"));
}

TEST(Metadata, NonASCIIKeys) {
  Metadata md = NewMetadata({{"\xc3\x84rger", {"1"}}, {"\xd0\x9a\xd0\x9b\xd0\xae\xd0\xa7", {"2"}}});
  EXPECT_THAT(md.Get("\xc3\xa4rger"), ElementsAre("1"));              // äRGER stored as ärger
  EXPECT_THAT(md.Get("\xc3\x84RGER"), ElementsAre("1"));
  EXPECT_THAT(md.Get("\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87"), ElementsAre("2"));  // КЛЮЧ / ключ
  EXPECT_THAT(AllKeys(md), UnorderedElementsAre("\xc3\xa4rger", "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87"));
}

TEST(Metadata, GetReturnsACopy) {
  Metadata md = NewMetadata({{"k", {"v1", "v2"}}});
  std::vector<std::string> got = md.Get("k");
  got[0] = "changed";
  got.push_back("more");
  EXPECT_THAT(md.Get("k"), ElementsAre("v1", "v2"));
}

TEST(Metadata, EmptyListReadsAsAbsent) {
  Metadata md = NewMetadata({{"empty", {}}});
  EXPECT_THAT(md.Get("empty"), IsEmpty());
  EXPECT_THAT(AllKeys(md), ElementsAre("empty"));  // the key is still stored
}

TEST(Metadata, KeysDifferingOnlyInCase) {
  // The lower-case spelling wins; otherwise the first in byte order.
  EXPECT_THAT(NewMetadata({{"Key", {"upper"}}, {"key", {"lower"}}, {"KEY", {"caps"}}}).Get("key"), ElementsAre("lower"));
  Metadata md = NewMetadata({{"kEy", {"b"}}, {"KEY", {"a"}}, {"Key", {"c"}}});
  EXPECT_THAT(md.Get("key"), ElementsAre("a"));
  EXPECT_THAT(AllKeys(md), ElementsAre("key"));
}

TEST(Metadata, CopiesShareAndKeysOutliveTheValue) {
  Metadata::KeyRange keys = NewMetadata({{"A", {"1"}}}).Keys();
  std::vector<std::string> seen(keys.begin(), keys.end());
  EXPECT_THAT(seen, ElementsAre("a"));
  Metadata md = NewMetadata({{"a", {"1"}}, {"b", {"2"}}, {"c", {"3"}}});
  Metadata copy = md;
  EXPECT_THAT(copy.Get("b"), ElementsAre("2"));
  // The walk stops when the consumer breaks out.
  int visited = 0;
  for (const std::string& k : md.Keys()) {
    (void)k;
    if (++visited == 2) break;
  }
  EXPECT_EQ(visited, 2);
}

TEST(ToLower, Mapping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"already-lower-123", "already-lower-123"},
      {"Content-Type", "content-type"},
      {"\xc3\x80\xc3\x9e\xc3\x97", "\xc3\xa0\xc3\xbe\xc3\x97"},      // ÀÞ× -> àþ× (× unchanged)
      {"\xc3\x9f", "\xc3\x9f"},                                       // ß stays
      {"\xc4\x80\xc5\x81\xc5\xb8", "\xc4\x81\xc5\x82\xc3\xbf"},      // ĀŁŸ -> āłÿ
      {"\xc4\xb0", "i"},                                              // İ -> i
      {"\xc7\x85\xc7\x8d", "\xc7\x86\xc7\x8e"},                      // ǅǍ -> ǆǎ
      {"\xce\x86\xce\x91\xce\xa9\xce\x8f", "\xce\xac\xce\xb1\xcf\x89\xcf\x8e"},  // ΆΑΩΏ -> άαωώ
      {"\xd0\x81\xd0\x90\xd0\xaf", "\xd1\x91\xd0\xb0\xd1\x8f"},      // ЁАЯ -> ёая
      {"\xd5\x80", "\xd5\xb0"},                                      // Հ -> հ
      {"\xe1\xba\x9e\xe1\xb8\x80", "\xc3\x9f\xe1\xb8\x81"},          // ẞḀ -> ßḁ
      {"\xef\xbc\xa1", "\xef\xbd\x81"},                              // Ａ -> ａ
      {"A\xff\xc3(B\xe2\x82", "a\xff\xc3(b\xe2\x82"},                 // invalid bytes kept
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},      // no case: unchanged
      {"\xe2\x84\xaa-Id", "k-id"},                                    // Kelvin sign K -> k
      {"\xe2\x84\xa6", "\xcf\x89"},                                   // Ohm sign -> omega
      {"\xe1\xb2\x90\xe1\xb2\xbf", "\xe1\x83\x90\xe1\x83\xbf"},          // Georgian Mtavruli -> Mkhedruli
      {"\xe1\x82\xa0", "\xe2\xb4\x80"},                               // Georgian Asomtavruli -> Nuskhuri
      {"\xe1\x8e\xa0\xe1\x8f\xb5", "\xea\xad\xb0\xe1\x8f\xbd"},          // Cherokee: Ꭰ -> ꭰ, Ᏽ -> ᏽ
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},                       // Deseret 𐐀 -> 𐐨 (4 bytes)
      {"\xf0\x9e\xa4\x80", "\xf0\x9e\xa4\xa2"},                       // Adlam 𞤀 -> 𞤢
      {"\xf0\x91\xa2\xa0", "\xf0\x91\xa3\x80"},                       // Warang Citi (U+118A0 -> U+118C0)
      {"\xe1\xbd\x88\xe1\xbe\xbc", "\xe1\xbd\x80\xe1\xbe\xb3"},          // Greek extended: Ὀ -> ὀ, ᾼ -> ᾳ
      {"\xe2\x92\xb6", "\xe2\x93\x90"},                               // circled Ⓐ -> ⓐ
      {"\xf0\x90\x90", "\xf0\x90\x90"},                               // cut-off 4-byte sequence kept
      {"\xed\xa0\x80" "A", "\xed\xa0\x80" "a"},                            // encoded surrogate kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToLower(c.in), c.want);
    EXPECT_EQ(HasUpper(c.in), c.in != c.want);
  }
  // Lookups through metadata use the same mapping.
  EXPECT_THAT(NewMetadata({{"\xe2\x84\xaa\xe1\xb2\x90", {"v"}}}).Get("k\xe1\x83\x90"), ElementsAre("v"));
}

}  // namespace
}  // namespace kes::client
