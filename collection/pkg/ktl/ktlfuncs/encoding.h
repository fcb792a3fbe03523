// Encoding converters: Hex (bytes as lower-case hex), Base64Encode (a text in one of the four
// base64 variants), Base64Decode (standard padded base64) and Decode (a text or bytes turned into
// UTF-8 text by a base64 variant or a character set).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/ktl/functions.h"
#include "core/base/base64.h"

namespace kes::ktl::ktlfuncs {

dyn::FactoryPtr NewHexFactory();
dyn::FactoryPtr NewBase64EncodeFactory();
dyn::FactoryPtr NewBase64DecodeFactory();
dyn::FactoryPtr NewDecodeFactory();

// The variant of a name, matched exactly: "base64", "base64-raw", "base64-url", "base64-raw-url".
std::optional<base64::Variant> Base64VariantOf(std::string_view name);

// Decode of bytes by an encoding name, as the converter does it (for the fuzz target): a base64
// variant skips line breaks; a character set replaces what it cannot map with U+FFFD. Fails with
// the name's lookup error or "could not decode: <cause>".
Result<std::string> DecodeBytes(std::string_view encoding, std::string_view bytes);

// Base64Decode, Base64Encode, Decode and Hex, in the order of the standard converter list.
std::vector<dyn::FactoryPtr> EncodingConverters();

}  // namespace kes::ktl::ktlfuncs
