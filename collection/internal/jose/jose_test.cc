/*
 * Tests base64url coding, the secret comparison, compact JWS signing and checking, key set parsing
 * and the reading of RSA private keys. The first tests stay in process with generated keys, so
 * they show that signer, parser and verifier agree with each other. The fixture-based tests at the
 * end exchange files with the openssl command in both directions, which would expose a mistake
 * that signer and verifier share. An Error is true when it holds a failure, so EXPECT_TRUE around
 * VerifySignature expects a refusal.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "collection/internal/jose/base64url.h"
#include "collection/internal/jose/josetest/josetest.h"
#include "collection/internal/jose/jwk.h"
#include "collection/internal/jose/jws.h"
#include "collection/internal/jose/keys.h"
#include "tools/testmain/status_matchers.h"
#include "tools/testmain/peer.h"

namespace kes::jose {
namespace {

using nlohmann::json;

TEST(Base64URLTest, RoundTripAndRefusals) {
  // Lengths 0 to 6 reach the three endings of the encoder: no byte, one byte or two bytes left
  // over. The last sample has bytes above 0x7f and a zero byte, hence the explicit length of 4.
  for (const std::string& s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xff\xfe\x00\x01", 4)}) {
    auto back = Base64URLDecode(Base64URLEncode(s));
    ASSERT_OK(back);
    EXPECT_EQ(*back, s);
  }
  // The standard alphabet would give "+/8" here; this pins the two characters that differ.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  struct Case {
    std::string in, err;
  } cases[] = {
      {"Zm9v=", "illegal base64 data at input byte 4"},  // padding
      {"Zm9+", "illegal base64 data at input byte 3"},   // standard alphabet
      {"Zm 9v", "illegal base64 data at input byte 2"},  // white space
      {"Zm9vY", "illegal base64 data at input byte 4"},  // impossible length
  };
  // "Zm9vY" has no illegal character, so it passes the loop of the decoder and fails on its length
  // of 5, reported at the last byte.
  for (const auto& c : cases) {
    auto r = Base64URLDecode(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

// The unequal pairs differ in the last byte, in length, and in the first byte.
TEST(ConstantTimeEqualTest, Cases) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("Bearer abc", "Bearer abc"));
  EXPECT_FALSE(ConstantTimeEqual("Bearer abc", "Bearer abd"));
  EXPECT_FALSE(ConstantTimeEqual("Bearer abc", "Bearer abcd"));
  EXPECT_FALSE(ConstantTimeEqual("bearer abc", "Bearer abc"));
}

// Runs over the supported list itself, so an algorithm added there is tested here too, provided
// josetest::NewKeyFor can make a key for it.
TEST(JWSTest, SignAndVerifyEveryAlgorithm) {
  for (const std::string& alg : SupportedAlgorithms()) {
    SCOPED_TRACE(alg);
    PKey key = josetest::NewKeyFor(alg);
    // Verification below gets the public half, as a receiver of tokens would have it.
    auto pub = PublicKeyOf(key);
    ASSERT_OK(pub);
    auto token = SignCompact({{"kid", "k1"}}, R"({"sub":"me"})", alg, key);
    ASSERT_OK(token);
    auto jws = ParseCompact(*token, SupportedAlgorithms());
    ASSERT_OK(jws);
    EXPECT_EQ(jws->alg, alg);
    EXPECT_EQ(jws->kid, "k1");
    EXPECT_EQ(jws->payload, R"({"sub":"me"})");
    EXPECT_OK(VerifySignature(jws->alg, jws->signing_input, jws->signature, *pub));
    // A changed payload or signature no longer verifies.
    std::string tampered_input = jws->signing_input;
    // Choosing between A and B makes sure that the last character really changes while staying in
    // the alphabet.
    tampered_input.back() = tampered_input.back() == 'A' ? 'B' : 'A';
    EXPECT_TRUE(VerifySignature(jws->alg, tampered_input, jws->signature, *pub));
    std::string tampered_sig = jws->signature;
    // Flipping one bit keeps the length, so the signature has to be refused for its content.
    tampered_sig[tampered_sig.size() / 2] ^= 1;
    EXPECT_TRUE(VerifySignature(jws->alg, jws->signing_input, tampered_sig, *pub));
    // Another key of the same kind does not verify it.
    EXPECT_TRUE(VerifySignature(jws->alg, jws->signing_input, jws->signature, *PublicKeyOf(josetest::NewKeyFor(alg))));
  }
}

TEST(JWSTest, KeyMustSuitTheAlgorithm) {
  PKey rsa = josetest::NewKey("RSA");
  PKey p256 = josetest::NewKey("P-256");
  PKey ed = josetest::NewKey("Ed25519");
  auto token = SignCompact({}, "{}", "ES256", p256);
  ASSERT_OK(token);
  auto jws = ParseCompact(*token, SupportedAlgorithms());
  ASSERT_OK(jws);
  // One ES256 token serves all the cases. The expected messages name the key or the algorithm, so
  // a mismatch must be reported as such and not as a bad signature. P-256 under ES384 has the
  // right key type and fails on the curve, which is why its message differs.
  struct Case {
    std::string alg;
    PKey key;
    std::string err;
  } cases[] = {
      {"ES256", rsa, "key type does not match algorithm ES256"},
      {"RS256", p256, "key type does not match algorithm RS256"},
      {"EdDSA", p256, "key type does not match algorithm EdDSA"},
      {"ES384", p256, "key curve does not match algorithm ES384"},
      {"PS256", ed, "key type does not match algorithm PS256"},
      {"HS256", rsa, "unsupported signature algorithm \"HS256\""},
      {"none", rsa, "unsupported signature algorithm \"none\""},
  };
  for (const auto& c : cases) {
    Error err = VerifySignature(c.alg, jws->signing_input, jws->signature, c.key);
    ASSERT_TRUE(err) << c.alg;
    EXPECT_EQ(err.Message(), c.err);
  }
  // Short RSA keys neither sign nor verify.
  PKey small = josetest::NewKey("RSA", 1024);
  auto refused = SignCompact({}, "{}", "RS256", small);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "RSA key of 1024 bits is shorter than 2048 bits");
}

// One part of a compact token: the JSON text in base64url. It lets a test build headers that
// SignCompact might not produce.
std::string Part(const json& j) { return Base64URLEncode(j.dump()); }

TEST(JWSTest, ParseCompactRefusals) {
  const std::string payload = Base64URLEncode("{}");
  const std::string sig = Base64URLEncode("sig");
  // The "alg none" token ends in a dot: its signature is empty but still counts as the third part,
  // so the refusal comes from the algorithm. In "padded header" the 15 bytes of {"alg":"RS256"}
  // encode to 20 characters, which puts the added "=" at byte 20. In ".a+b" the plus sign is byte
  // 1 of the signature part.
  struct Case {
    std::string name, token, err;
  } cases[] = {
      {"two parts", Part({{"alg", "RS256"}}) + "." + payload, "compact JWS format must have three parts"},
      {"four parts", Part({{"alg", "RS256"}}) + "." + payload + "." + sig + ".x",
       "compact JWS format must have three parts"},
      {"alg none", Part({{"alg", "none"}}) + "." + payload + ".",
       "unexpected signature algorithm \"none\"; expected [RS256 ES256]"},
      {"symmetric alg", Part({{"alg", "HS256"}}) + "." + payload + "." + sig,
       "unexpected signature algorithm \"HS256\"; expected [RS256 ES256]"},
      {"alg not allowed", Part({{"alg", "PS256"}}) + "." + payload + "." + sig,
       "unexpected signature algorithm \"PS256\"; expected [RS256 ES256]"},
      {"no alg", Part({{"typ", "JWT"}}) + "." + payload + "." + sig, "header has no algorithm"},
      {"header not an object", Base64URLEncode("[1]") + "." + payload + "." + sig, "header is not a JSON object"},
      {"critical extension", Part({{"alg", "RS256"}, {"crit", {"b64"}}, {"b64", false}}) + "." + payload + "." + sig,
       "unsupported critical header parameters"},
      {"padded header", Part({{"alg", "RS256"}}) + "=." + payload + "." + sig,
       "invalid header: illegal base64 data at input byte 20"},
      {"bad signature text", Part({{"alg", "RS256"}}) + "." + payload + ".a+b",
       "invalid signature: illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    // PS256 is a supported algorithm but is missing from this list, so the caller's list decides.
    auto r = ParseCompact(c.token, {"RS256", "ES256"});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.err) << c.name;
  }
}

// Separates two outcomes: entries of an unsupported kind are left out of the result, while a
// malformed entry of a supported kind fails the whole set.
TEST(JWKTest, ParseKeySet) {
  PKey rsa = josetest::NewKey("RSA");
  PKey p384 = josetest::NewKey("P-384");
  PKey ed = josetest::NewKey("Ed25519");
  json rsa_private = josetest::PublicJWK(rsa, "r", "RS384");
  // The value is no real private exponent; the entry must parse as a public key regardless.
  rsa_private["d"] = Base64URLEncode("private part, not read");
  std::string doc =
      json({{"keys",
             {rsa_private,
              {{"kty", "oct"}, {"k", Base64URLEncode("secret")}},
              {{"kty", "OKP"}, {"crv", "X25519"}, {"x", Base64URLEncode(std::string(32, 'a'))}},
              {{"kty", "XYZ"}},
              josetest::PublicJWK(p384, "e"),
              {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", josetest::PublicJWK(ed)["x"]}, {"use", "sig"}}}}})
          .dump();
  auto keys = ParseKeySet(doc);
  ASSERT_OK(keys);
  // Six entries go in; the symmetric key, the X25519 key and the unknown type drop out. The rest
  // keep their order in the document, which the indexes below rely on.
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ((*keys)[0].family, KeyFamily::kRSA);
  EXPECT_EQ((*keys)[0].kid, "r");
  EXPECT_EQ((*keys)[0].alg, "RS384");
  EXPECT_EQ((*keys)[1].family, KeyFamily::kECDSA);
  EXPECT_EQ((*keys)[2].family, KeyFamily::kEd25519);
  EXPECT_EQ((*keys)[2].use, "sig");
  // The parsed keys verify what the originals signed.
  auto token = SignCompact({}, "{}", "ES384", p384);
  ASSERT_OK(token);
  auto jws = ParseCompact(*token, SupportedAlgorithms());
  ASSERT_OK(jws);
  // Index 1 is the P-384 key, so a token signed with the original must verify with the parsed
  // copy.
  EXPECT_OK(VerifySignature("ES384", jws->signing_input, jws->signature, (*keys)[1].key));

  json off_curve = josetest::PublicJWK(josetest::NewKey("P-256"));
  // 32 bytes is the right coordinate length for P-256, so this key gets past the length check and
  // fails because the point is not on the curve.
  off_curve["y"] = Base64URLEncode(std::string(32, '\x01'));
  // "AQAB" decodes to three bytes: fine as an RSA exponent, too short for a P-256 coordinate or an
  // Ed25519 key. "key 0" in the messages is the position of the entry in the list, counted from
  // zero.
  struct Case {
    std::string name, doc, err;
  } cases[] = {
      {"not JSON", "{", "invalid JSON"},
      {"no keys", "{}", "a key set must have a \"keys\" list"},
      {"array", "[]", "a key set must be a JSON object"},
      {"RSA without e", json({{"keys", {{{"kty", "RSA"}, {"n", "AQAB"}}}}}).dump(),
       "key 0: missing or non-text member \"e\""},
      {"RSA bad n", json({{"keys", {{{"kty", "RSA"}, {"n", "AQ=="}, {"e", "AQAB"}}}}}).dump(),
       "key 0: member \"n\": illegal base64 data at input byte 2"},
      {"EC short x", json({{"keys", {{{"kty", "EC"}, {"crv", "P-256"}, {"x", "AQAB"}, {"y", "AQAB"}}}}}).dump(),
       "key 0: invalid coordinate length for P-256"},
      {"EC off the curve", json({{"keys", {off_curve}}}).dump(), "key 0: invalid key parameters"},
      {"Ed25519 short", json({{"keys", {{{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", "AQAB"}}}}}).dump(),
       "key 0: invalid Ed25519 key length"},
  };
  for (const auto& c : cases) {
    auto r = ParseKeySet(c.doc);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.err) << c.name;
  }
}

// ---- the openssl command as an independent signer and verifier ----

#define REQUIRE_OPENSSL() KES_REQUIRE_PEER("openssl")

// Gives each test a scratch directory of its own, through which keys, signing inputs and
// signatures pass to and from the openssl command.
class OpenSSLPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kes-jose-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& f) const { return dir_ + "/" + f; }
  // Binary and without an added newline: a signature covers the exact bytes, so one extra byte
  // would make it fail.
  void Write(const std::string& f, const std::string& data) const { std::ofstream(Path(f), std::ios::binary) << data; }
  std::string Read(const std::string& f) const {
    std::ifstream in(Path(f), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Runs inside the scratch directory, so commands can use bare file names. The result is 0 on
  // success; error output is discarded.
  int Run(const std::string& cmd) const { return std::system(("cd " + dir_ + " && " + cmd + " 2>/dev/null").c_str()); }

  std::string dir_;
};

TEST_F(OpenSSLPeerTest, TokensSignedByOpenSSLVerify) {
  REQUIRE_OPENSSL();
  // PS384 asks for a salt as long as the digest, as JOSE prescribes. Ed25519 signs the message
  // itself and not a digest of it, hence -rawin. An ECDSA case would need an extra step, since
  // openssl writes those signatures in DER while JWS uses r and s at fixed width.
  struct Case {
    std::string alg, keygen, sign;
  } cases[] = {
      {"RS256", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem",
       "openssl dgst -sha256 -sign key.pem -out sig input"},
      {"PS384", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem",
       "openssl dgst -sha384 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest -sign key.pem -out sig input"},
      {"EdDSA", "openssl genpkey -algorithm ED25519 -out key.pem",
       "openssl pkeyutl -sign -rawin -inkey key.pem -in input -out sig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    ASSERT_EQ(Run(c.keygen), 0);
    ASSERT_EQ(Run("openssl pkey -in key.pem -pubout -out pub.pem"), 0);
    // The token is put together by hand, without SignCompact, so that the signing side owes
    // nothing to the code under test but the base64url encoding.
    std::string input = Base64URLEncode(json({{"alg", c.alg}}).dump()) + "." + Base64URLEncode(R"({"sub":"x"})");
    Write("input", input);
    ASSERT_EQ(Run(c.sign), 0);
    std::string token = input + "." + Base64URLEncode(Read("sig"));
    std::string pub_pem = Read("pub.pem");
    // The BIO reads straight from pub_pem without copying, so the string has to stay alive and
    // unchanged until the key is read.
    BIO* bio = BIO_new_mem_buf(pub_pem.data(), static_cast<int>(pub_pem.size()));
    PKey pub = AdoptKey(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    ASSERT_TRUE(pub);
    auto jws = ParseCompact(token, SupportedAlgorithms());
    ASSERT_OK(jws);
    EXPECT_OK(VerifySignature(jws->alg, jws->signing_input, jws->signature, pub));
  }
}

TEST_F(OpenSSLPeerTest, OurSignaturesVerifyWithOpenSSL) {
  REQUIRE_OPENSSL();
  ASSERT_EQ(Run("openssl genrsa -traditional -out pkcs1.pem 2048"), 0);
  auto key = ParseRSAPrivateKeyFromPEM(Read("pkcs1.pem"));
  ASSERT_OK(key);
  ASSERT_EQ(Run("openssl rsa -in pkcs1.pem -pubout -out pub.pem"), 0);
  for (std::string alg : {"RS256", "RS512"}) {
    auto token = SignCompact({{"typ", "JWT"}}, R"({"iss":"me"})", alg, *key);
    ASSERT_OK(token);
    // The last dot separates the signed text, header and payload with the dot between them, from
    // the signature.
    size_t dot = token->rfind('.');
    Write("input", token->substr(0, dot));
    // openssl expects the raw signature bytes, not their base64url text.
    Write("sig", *Base64URLDecode(token->substr(dot + 1)));
    // Dropping "RS" leaves the digest size: "RS256" gives -sha256 and "RS512" gives -sha512.
    EXPECT_EQ(Run("openssl dgst -sha" + alg.substr(2) + " -verify pub.pem -signature sig input >/dev/null"), 0) << alg;
  }
}

TEST_F(OpenSSLPeerTest, RSAPrivateKeyFromPEM) {
  REQUIRE_OPENSSL();
  ASSERT_EQ(Run("openssl genrsa -traditional -out pkcs1.pem 2048"), 0);
  // The same RSA key in the other accepted container, unencrypted.
  ASSERT_EQ(Run("openssl pkcs8 -topk8 -nocrypt -in pkcs1.pem -out pkcs8.pem"), 0);
  ASSERT_EQ(Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem"), 0);
  ASSERT_EQ(Run("openssl pkcs8 -topk8 -in pkcs1.pem -passout pass:x -out encrypted.pem"), 0);
  EXPECT_OK(ParseRSAPrivateKeyFromPEM(Read("pkcs1.pem")));
  EXPECT_OK(ParseRSAPrivateKeyFromPEM(Read("pkcs8.pem")));
  // The EC key is readable but of the wrong type, so it has its own message. The encrypted key
  // gets the same message as text that is no key at all, since the parser is given no passphrase.
  struct Case {
    std::string pem, err;
  } cases[] = {
      {Read("ec.pem"), "key is not a valid RSA private key"},
      {"not a key", "invalid key: Key must be a PEM encoded PKCS1 or PKCS8 key"},
      {Read("encrypted.pem"), "invalid key: Key must be a PEM encoded PKCS1 or PKCS8 key"},
  };
  for (const auto& c : cases) {
    auto r = ParseRSAPrivateKeyFromPEM(c.pem);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace kes::jose
