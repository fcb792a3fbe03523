// Hash converters: MD5, SHA1, SHA256, SHA512 (hex digests), FNV (64-bit FNV-1a as a signed integer),
// Murmur3Hash and Murmur3Hash128 (little-endian words in hex), XXH3 and XXH128 (canonical big-endian
// hex). Each takes one string target and changes nothing.
#pragma once

#include <vector>

#include "collection/pkg/ktl/functions.h"

namespace kes::ktl::ktlfuncs {

dyn::FactoryPtr NewMD5Factory();
dyn::FactoryPtr NewSHA1Factory();
dyn::FactoryPtr NewSHA256Factory();
dyn::FactoryPtr NewSHA512Factory();
dyn::FactoryPtr NewFnvFactory();
dyn::FactoryPtr NewMurmur3HashFactory();
dyn::FactoryPtr NewMurmur3Hash128Factory();
dyn::FactoryPtr NewXXH3Factory();
dyn::FactoryPtr NewXXH128Factory();

// The nine, in the order of the standard converter list.
std::vector<dyn::FactoryPtr> HashConverters();

}  // namespace kes::ktl::ktlfuncs
