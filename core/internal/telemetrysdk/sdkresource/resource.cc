/*
 * Builds and merges resources by concatenating attribute lists and leaving deduplication to
 * NewSet, and formats random UUIDs.
 */
#include "core/internal/telemetrysdk/sdkresource/resource.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace kes::sdkresource {

namespace attribute = telemetry::attribute;

Resource New(std::vector<attribute::KeyValue> attrs, std::string schema_url) {
  return Resource(attribute::NewSet(std::move(attrs)), std::move(schema_url));
}

Result<Resource> Merge(const Resource& base, const Resource& over) {
  std::string schema = base.SchemaURL();
  // An empty address never conflicts; only two different non-empty ones fail.
  if (schema.empty()) {
    schema = over.SchemaURL();
  } else if (!over.SchemaURL().empty() && over.SchemaURL() != schema) {
    return Errorf("conflicting Schema URL: {} and {}", base.SchemaURL(), over.SchemaURL());
  }
  std::vector<attribute::KeyValue> kvs = base.Attributes().ToSlice();
  const auto& more = over.Attributes().ToSlice();
  kvs.insert(kvs.end(), more.begin(), more.end());
  // NewSet keeps the last value of each key: over's.
  return Resource(attribute::NewSet(std::move(kvs)), std::move(schema));
}

Result<std::string> NewUUIDv4() {
  uint8_t b[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from got.
  while (got < sizeof(b)) {
    ssize_t n = ::getrandom(b + got, sizeof(b) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("reading random bytes: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  // Byte 6 gets version 4 in its high half and byte 8 the variant bits 10: 0xff becomes 0x4f and
  // 0xbf.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace kes::sdkresource
