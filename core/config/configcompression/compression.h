// The compression choice of a client or server transport and its parameters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/confmap/confmap.h"

namespace kes::configcompression {

// A compression level.
using Level = int64_t;

struct CompressionParams {
  configcompression::Level Level = 0;
  template <class V>
  void Visit(V& v) {
    v("level", Level, confmap::kOmitEmpty);
  }
};

// A compression type: "gzip", "zlib", "deflate", "snappy", "x-snappy-framed", "zstd", "lz4",
// "none", or "" (no compression).
class Type {
 public:
  static constexpr bool kTextKind = true;

  Type() = default;
  explicit Type(std::string t) : t_(std::move(t)) {}

  // Accepts exactly the known types (case-sensitive); else "unsupported compression type \"<type>\"".
  Error UnmarshalText(std::string_view text);
  const std::string& RawText() const { return t_; }
  // True unless the type is empty or "none".
  bool IsCompressed() const { return !t_.empty() && t_ != "none"; }
  // Checks the level against the type: gzip, zlib and deflate take -2 to 9, zstd any level, every
  // other type only 0.
  Error ValidateParams(const CompressionParams& params) const;

  friend bool operator==(const Type& a, const Type& b) = default;

 private:
  std::string t_;
};

inline const Type TypeGzip{"gzip"};
inline const Type TypeZlib{"zlib"};
inline const Type TypeDeflate{"deflate"};
inline const Type TypeSnappy{"snappy"};
inline const Type TypeSnappyFramed{"x-snappy-framed"};
inline const Type TypeZstd{"zstd"};
inline const Type TypeLz4{"lz4"};
inline const Type TypeNone{"none"};
inline const Type TypeEmpty{""};

}  // namespace kes::configcompression
