/*
 * Checks a compression name by exact match and a level against the stored name; a rejected name
 * leaves the earlier type in place.
 */
#include "core/config/configcompression/compression.h"

#include "core/base/text.h"

namespace kes::configcompression {

Error Type::UnmarshalText(std::string_view text) {
  for (std::string_view known : {"gzip", "zlib", "deflate", "snappy", "x-snappy-framed", "zstd", "lz4", "none", ""}) {
    if (text == known) {
      t_ = std::string(text);
      return Error();
    }
  }
  return Errorf("unsupported compression type {}", text::Quote(text));
}

Error Type::ValidateParams(const CompressionParams& params) const {
  const Level l = params.Level;
  bool ok;
  if (t_ == "gzip" || t_ == "zlib" || t_ == "deflate") {
    ok = l >= -2 && l <= 9;
  } else if (t_ == "zstd") {
    ok = true;
  } else {
    // Names without a level setting, and unknown ones passed to the constructor, accept only 0:
    // snappy with level 1 fails.
    ok = l == 0;
  }
  if (ok) return Error();
  return Errorf("unsupported parameters {{Level:{}}} for compression type {}", l, text::Quote(t_));
}

}  // namespace kes::configcompression
