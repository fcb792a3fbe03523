// Test-only: the converters' results as text with the order of map entries kept, since the order
// is part of what the converters promise.
#pragma once

#include <string>

#include "collection/pkg/ktl/functions.h"
#include "core/base/text.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/pcommon/slice.h"
#include "core/pdata/pcommon/value.h"

namespace kes::transformprocessor::logparsingfuncs::testutil {

std::string Show(pcommon::Value v);

inline std::string Show(pcommon::Map m) {
  std::string out = "{";
  for (auto [k, v] : m.All()) {
    if (out.size() > 1) out += ' ';
    out += std::string(k) + ":" + Show(v);
  }
  return out + "}";
}

inline std::string Show(pcommon::Value v) {
  switch (v.Type()) {
    case pcommon::ValueType::Str: return text::Quote(v.Str());
    case pcommon::ValueType::Map: return Show(v.Map());
    case pcommon::ValueType::Slice: {
      std::string out = "[";
      for (int64_t i = 0; i < v.Slice().Len(); ++i) {
        if (i > 0) out += ' ';
        out += Show(v.Slice().At(i));
      }
      return out + "]";
    }
    default: return v.AsString();
  }
}

// A converter's result map, or "error: <message>".
inline std::string Show(const Result<ktl::dyn::Value>& r) {
  if (!r.ok()) return "error: " + r.error().Message();
  return Show(r->AsPMap());
}

}  // namespace kes::transformprocessor::logparsingfuncs::testutil
