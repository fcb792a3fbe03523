// Text encodings named in configurations (typically the key `encoding`): a few names of our own,
// then the IANA character-set registry as ICU knows it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::textutils {

// Turns bytes of an encoding into UTF-8 text. Holds conversion state: one thread at a time.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Converts the whole input in one step.
  virtual Result<std::string> Decode(std::string_view bytes) = 0;
};

// Turns UTF-8 text into bytes of an encoding. One thread at a time.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual Result<std::string> Encode(std::string_view text) = 0;
};

// A stateless encoding, shared freely; each decoder or encoder it makes is fresh.
class Encoding {
 public:
  virtual ~Encoding() = default;
  virtual std::unique_ptr<Decoder> NewDecoder() const = 0;
  virtual std::unique_ptr<Encoder> NewEncoder() const = 0;
  // A short name for messages ("utf-8", "utf-16le", "utf-8-raw", "nop", or the registry's name).
  virtual std::string Name() const = 0;
};

using EncodingPtr = std::shared_ptr<const Encoding>;

// UTF-8; decoding and encoding replace invalid byte sequences with U+FFFD.
const EncodingPtr& UTF8();
// UTF-16 little-endian; a byte-order mark is an ordinary character (U+FEFF).
const EncodingPtr& UTF16LE();
// UTF-8 passed through unchanged, without validation or replacement.
const EncodingPtr& UTF8Raw();
// Bytes passed through unchanged; callers compare a looked-up encoding with it to keep such data
// as raw bytes instead of text.
const EncodingPtr& Nop();

// "utf-16"/"utf16", "utf-8"/"utf8", "ascii"/"us-ascii" and "" (UTF-8), "utf-8-raw"/"utf8-raw" and
// "nop" by their lower-cased name; otherwise the registry (white space around the name ignored,
// names and aliases matched without regard to case): "unsupported encoding '<name>'" when it is
// not there, "no charmap defined for encoding '<name>'" when it has no implementation.
Result<EncodingPtr> LookupEncoding(std::string_view name);

// Decodes the whole input with the decoder; its failure is returned as it is.
Result<std::string> DecodeAsString(Decoder& decoder, std::string_view bytes);

}  // namespace kes::textutils
