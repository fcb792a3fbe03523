/*
 * Parses the hash function's name and checks that an HMAC key is long enough for it. Names are
 * stored lower-cased, so Validate can compare them exactly.
 */
#include "collection/processor/redactionprocessor/config.h"

#include <array>

#include <fmt/format.h>

#include "core/base/text.h"

namespace kes::redactionprocessor {

Error HashFunction::UnmarshalText(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 6> kKnown = {"sha1", "md5", "sha3", "hmac-sha256", "hmac-sha512", ""};
  for (auto k : kKnown) {
    if (lower == k) {
      // Only a known name is stored; a failed decode keeps the previous one.
      name_ = std::move(lower);
      return Error();
    }
  }
  return NewError(fmt::format("unknown HashFunction {}, allowed functions are {}, {}, {}, {} and {}", lower, "sha1",
                              "sha3", "md5", "hmac-sha256", "hmac-sha512"));
}

Error Config::Validate() const {
  // Without an HMAC function the key is not looked at, whatever its length.
  if (!HashFunctionName.IsHMAC()) return Error();
  const std::string& f = HashFunctionName.Name();
  const size_t n = HMACKey.value().size();
  if (n == 0) return NewError(fmt::format("hmac_key must not be empty when hash_function is {}", text::Quote(f)));
  // For hmac-sha256, 31 bytes fail and 32 pass.
  const size_t min = f == "hmac-sha256" ? 32 : 64;
  if (n < min) {
    return NewError(fmt::format("hmac_key must be at least {} bytes long for {}, got {} bytes", min, text::Quote(f), n));
  }
  return Error();
}

}  // namespace kes::redactionprocessor
