/*
 * Translates severity symbols into their numbers and routes keyed access to a log body by the type
 * the body has at that moment. Map and list bodies go to the shared helpers, and other types get
 * one common error.
 */
#include "collection/pkg/ktl/contexts/internal/ctxlog/ctxlog.h"

#include <array>
#include <optional>
#include <utility>

namespace kes::ctxlog {

namespace {

// SEVERITY_NUMBER_UNSPECIFIED and, per level, the plain symbol and the suffixes 2 to 4.
constexpr std::array<std::string_view, 6> kLevels = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// Each level spans four numbers. For SEVERITY_NUMBER_WARN3, l is 3, base is 13 and the suffix adds
// 2, giving 15. TRACE1 is refused because the first number of a level has no suffix.
std::optional<int64_t> SeverityOf(std::string_view symbol) {
  constexpr std::string_view kPrefix = "SEVERITY_NUMBER_";
  if (symbol.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  symbol.remove_prefix(kPrefix.size());
  if (symbol == "UNSPECIFIED") return 0;
  for (size_t l = 0; l < kLevels.size(); ++l) {
    if (symbol.substr(0, kLevels[l].size()) != kLevels[l]) continue;
    const std::string_view suffix = symbol.substr(kLevels[l].size());
    const int64_t base = static_cast<int64_t>(l) * 4 + 1;
    if (suffix.empty()) return base;
    if (suffix.size() == 1 && suffix[0] >= '2' && suffix[0] <= '4') return base + (suffix[0] - '1');
  }
  return std::nullopt;
}

Error NotIndexable(pcommon::Value body) {
  return NewError("log bodies of type " + std::string(pcommon::String(body.Type())) + " cannot be indexed");
}

}  // namespace

Result<int64_t> ParseEnum(const std::string* symbol) {
  if (symbol == nullptr) return NewError("enum symbol not provided");
  if (auto v = SeverityOf(*symbol)) return *v;
  return NewError("enum symbol, " + *symbol + ", not found");
}

Result<ktl::Value> GetBodyValue(const Context& ctx, ktl::dyn::TCtx t, pcommon::Value body, const ktl::KeyList& keys) {
  switch (body.Type()) {
    case pcommon::ValueType::Map: return ctxutil::GetMapValue(ctx, t, body.Map(), keys);
    case pcommon::ValueType::Slice: return ctxutil::GetSliceValue(ctx, t, body.Slice(), keys);
    default: return NotIndexable(body);
  }
}

// An empty body fails like a text body: it is not turned into a map to make room for the key.
Error SetBodyValue(const Context& ctx, ktl::dyn::TCtx t, pcommon::Value body, const ktl::KeyList& keys,
                   const ktl::Value& v) {
  switch (body.Type()) {
    case pcommon::ValueType::Map: return ctxutil::SetMapValue(ctx, t, body.Map(), keys, v);
    case pcommon::ValueType::Slice: return ctxutil::SetSliceValue(ctx, t, body.Slice(), keys, v);
    default: return NotIndexable(body);
  }
}

}  // namespace kes::ctxlog
