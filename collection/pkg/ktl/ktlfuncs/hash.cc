/*
 * Builds the factories of the hash converters from a table of constant specs. NewHashFactory takes
 * one of two paths: a spec with a provider digest gets a function that looks the digest up once
 * and then hashes each target text, while the others hand their own hash body to the shared text
 * factory. The FNV body returns an integer and the rest return lower-case hex. The byte order each
 * body picks before hex encoding is part of its visible result.
 */
#include "collection/pkg/ktl/ktlfuncs/hash.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <xxhash.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "collection/internal/common/digest/digest.h"
#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"
#include "core/base/hash.h"

namespace kes::ktl::ktlfuncs {

namespace {

using ktlcommon::Value;

// The bytes in lower-case hex, as an owned text made with one allocation.
Value HexValue(const unsigned char* p, size_t n) {
  // The callback must fill exactly the 2 * n characters asked for. A byte 0xA7 gives "a7", high
  // nibble first.
  return Value::StrFilled(2 * n, [p, n](char* out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
      out[2 * i] = kDigits[p[i] >> 4];
      out[2 * i + 1] = kDigits[p[i] & 15];
    }
  });
}

// Appends the word's bytes, least significant first.
template <class T>
void PutLittleEndian(unsigned char* out, T v) {
  // The word 0x11223344 is stored as 44 33 22 11.
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}
template <class T>
void PutBigEndian(unsigned char* out, T v) {
  // The shift starts at the top byte, so 0x11223344 is stored as 11 22 33 44.
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<unsigned char>(v >> (8 * (sizeof(T) - 1 - i)));
}

// A digest of the crypto provider (fetched once for the process by the digest helper).
Result<Value> EVPHex(const EVP_MD* md, std::string_view s) {
  auto h = digest::HexDigest(md, s);
  if (!h.ok()) return h.error();
  return Value::Str(std::move(*h));
}

// The unsigned hash keeps its bits in a signed integer, so a hash with the top bit set comes out
// negative: all ones gives -1.
Result<Value> FnvOf(std::string_view s) { return Value::Int(static_cast<int64_t>(hash::Fnv1a64(s))); }

// A hash of 0x11223344 prints as "44332211", not in the order in which the number is written.
Result<Value> Murmur3Of(std::string_view s) {
  unsigned char b[4];
  PutLittleEndian(b, hash::Murmur3x86_32(s));
  return HexValue(b, sizeof b);
}

// Each 64-bit half is reversed on its own, and h1 stays in front of h2.
Result<Value> Murmur3x128Of(std::string_view s) {
  hash::Hash128 h = hash::Murmur3x64_128(s);
  unsigned char b[16];
  PutLittleEndian(b, h.h1);
  PutLittleEndian(b + 8, h.h2);
  return HexValue(b, sizeof b);
}

// Most significant byte first, so the text reads as the number itself, with leading zeros kept to
// 16 digits.
Result<Value> XXH3Of(std::string_view s) {
  unsigned char b[8];
  PutBigEndian(b, static_cast<uint64_t>(XXH3_64bits(s.data(), s.size())));
  return HexValue(b, sizeof b);
}

Result<Value> XXH128Of(std::string_view s) {
  XXH128_hash_t h = XXH3_128bits(s.data(), s.size());
  unsigned char b[16];
  // The high half goes first, so the 32 digits read as one 128-bit number.
  PutBigEndian(b, static_cast<uint64_t>(h.high64));
  PutBigEndian(b + 8, static_cast<uint64_t>(h.low64));
  return HexValue(b, sizeof b);
}

using MDFunc = const EVP_MD* (*)();

// These wrappers give the constant specs plain function addresses, so no digest is fetched until a
// spec's md is called.
const EVP_MD* MD5() { return digest::MD5(); }
const EVP_MD* SHA1() { return digest::SHA1(); }
const EVP_MD* SHA256() { return digest::SHA256(); }
const EVP_MD* SHA512() { return digest::SHA512(); }

// One converter of the family: its KTL name, the names its wrong-record message uses, and either a
// digest of the crypto provider or a hash of its own.
struct HashSpec {
  const char* name;
  const char* factory;  // "FNVFactory"
  const char* args;     // "FnvArguments"
  // Each spec sets either md or own. NewHashFactory tests md first and uses own only when md is
  // null.
  MDFunc md = nullptr;
  TextBody own = nullptr;
};

dyn::FactoryPtr NewHashFactory(const HashSpec& spec) {
  // For kMD5 this gives "MD5Factory args must be of type *MD5Arguments[K]".
  std::string record_error = fmt::format("{} args must be of type *{}[K]", spec.factory, spec.args);
  if (spec.md == nullptr) return NewTextFactory(spec.name, std::move(record_error), spec.own);
  return NewStandardFactory(
      spec.name, {dyn::Param{"Target", dyn::ParamKind::kStringGetter}}, std::move(record_error),
      [spec](const dyn::FunctionContext&, const dyn::Arguments& a) -> Result<dyn::ExprFunc> {
        // The lookup runs when the function is created, not for each text, so a missing digest
        // fails there and the inner closure only carries the pointer.
        const EVP_MD* md = spec.md();
        if (md == nullptr) {
          return NewError(fmt::format("{}: the digest is not available from the crypto provider", spec.name));
        }
        // Index 0 and the getter type must agree with the single "Target" parameter declared
        // above.
        return dyn::ExprFunc([target = a.Get<dyn::TypedGetterPtr<std::string>>(0), md](const Context& ctx,
                                                                                        dyn::TCtx t) -> Result<Value> {
          auto hex = [md](std::string_view s) { return EVPHex(md, s); };
          return target->VisitText(ctx, t, hex);
        });
      });
}

constexpr HashSpec kMD5{"MD5", "MD5Factory", "MD5Arguments", MD5};
constexpr HashSpec kSHA1{"SHA1", "SHA1Factory", "SHA1Arguments", SHA1};
constexpr HashSpec kSHA256{"SHA256", "SHA256Factory", "SHA256Arguments", SHA256};
constexpr HashSpec kSHA512{"SHA512", "SHA512Factory", "SHA512Arguments", SHA512};
constexpr HashSpec kFnv{"FNV", "FNVFactory", "FnvArguments", nullptr, FnvOf};
constexpr HashSpec kMurmur3{"Murmur3Hash", "Murmur3HashFactory", "Murmur3HashArguments", nullptr, Murmur3Of};
constexpr HashSpec kMurmur3x128{"Murmur3Hash128", "Murmur3Hash128Factory", "Murmur3Hash128Arguments", nullptr,
                                Murmur3x128Of};
constexpr HashSpec kXXH3{"XXH3", "XXH3Factory", "XXH3Arguments", nullptr, XXH3Of};
constexpr HashSpec kXXH128{"XXH128", "XXH128Factory", "XXH128Arguments", nullptr, XXH128Of};

}  // namespace

dyn::FactoryPtr NewMD5Factory() { return NewHashFactory(kMD5); }
dyn::FactoryPtr NewSHA1Factory() { return NewHashFactory(kSHA1); }
dyn::FactoryPtr NewSHA256Factory() { return NewHashFactory(kSHA256); }
dyn::FactoryPtr NewSHA512Factory() { return NewHashFactory(kSHA512); }
dyn::FactoryPtr NewFnvFactory() { return NewHashFactory(kFnv); }
dyn::FactoryPtr NewMurmur3HashFactory() { return NewHashFactory(kMurmur3); }
dyn::FactoryPtr NewMurmur3Hash128Factory() { return NewHashFactory(kMurmur3x128); }
dyn::FactoryPtr NewXXH3Factory() { return NewHashFactory(kXXH3); }
dyn::FactoryPtr NewXXH128Factory() { return NewHashFactory(kXXH128); }

// Makes new factories on each call. A converter added to this family must also be listed here to
// be part of the result.
std::vector<dyn::FactoryPtr> HashConverters() {
  return {NewFnvFactory(),         NewMD5Factory(),    NewMurmur3HashFactory(), NewMurmur3Hash128Factory(),
          NewSHA1Factory(),        NewSHA256Factory(), NewSHA512Factory(),      NewXXH3Factory(),
          NewXXH128Factory()};
}

}  // namespace kes::ktl::ktlfuncs
