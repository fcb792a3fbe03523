/*
 * Pins the digest and HMAC functions to known answers: published HMAC vectors, digests of short
 * texts and an HMAC with an empty key. Each table row is hashed and compared as hex, which checks
 * the conversion along with the hash. Results are tested for success before they are read, and the
 * error for a null digest is checked by its exact text.
 */
#include "collection/internal/common/digest/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/testmain/status_matchers.h"

namespace kes::digest {
namespace {

std::string Bytes(size_t n, char c) { return std::string(n, c); }

// Both ends are included: Sequence(1, 25) gives the 25 bytes 0x01 to 0x19 that serve as the key of
// test case 4.
std::string Sequence(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// RFC 4231 (HMAC-SHA-256 and HMAC-SHA-512), test cases 1-4, 6 and 7 (case 5 is truncated output).
TEST(Digest, HMACMatchesRFC4231) {
  // Each row holds one key and message with the expected HMAC under both hashes, so the two
  // columns differ in length: 64 and 128 hex digits.
  struct Case {
    std::string name, key, data, sha256, sha512;
  };
  // 131 bytes exceed the block of SHA-256 (64) as well as that of SHA-512 (128), so HMAC has to
  // hash the key before using it. With 100 bytes the SHA-512 half would miss that path.
  const std::string big_key = Bytes(131, '\xaa');
  const Case cases[] = {
      {"1", Bytes(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"3", Bytes(20, '\xaa'), Bytes(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
      {"4", Sequence(1, 25), Bytes(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
      {"6", big_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {"7", big_key,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
  };
  for (const auto& c : cases) {
    // Adds the vector's number to a failure message, as the assertions are shared by the rows.
    SCOPED_TRACE("test case " + c.name);
    auto h256 = HexHMAC(SHA256(), c.key, c.data);
    ASSERT_OK(h256);
    EXPECT_EQ(*h256, c.sha256);
    auto h512 = HexHMAC(SHA512(), c.key, c.data);
    ASSERT_OK(h512);
    EXPECT_EQ(*h512, c.sha512);
  }
}

// The empty text has a fixed digest as well, so zero-length input must succeed and not count as an
// error.
TEST(Digest, DigestsOfKnownTexts) {
  struct Case {
    // The accessors run while the table is built. A provider that refuses MD5 yields null here,
    // and its rows then fail with "digest unavailable".
    const EVP_MD* md;
    std::string data, want;
  };
  const Case cases[] = {
      {MD5(), "", "d41d8cd98f00b204e9800998ecf8427e"},
      {MD5(), "4111", "64f07f012a35c83d7c556ba0b69ef64e"},
      {SHA1(), "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {SHA3_256(), "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {SHA3_256(), "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto got = HexDigest(c.md, c.data);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
  // Null is what an accessor returns for a refused algorithm, so this is the path such a caller
  // takes: an error, not a crash inside OpenSSL.
  auto none = HexDigest(nullptr, "x");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "digest unavailable");
}

// Key and data are both empty, so this covers the stand-alone byte that HexHMAC points to when the
// key has no bytes of its own.
TEST(Digest, EmptyKeyHMAC) {
  // python3: hmac.new(b"", b"", hashlib.sha256)
  auto got = HexHMAC(SHA256(), "", "");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
}  // namespace kes::digest
