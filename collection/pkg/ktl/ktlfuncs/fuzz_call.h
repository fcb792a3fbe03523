// Shared by the fuzz targets: input splitting and calling a one-text function on a literal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collection/pkg/ktl/functions.h"

namespace kes::ktl::ktlfuncs::fuzz {

// The input up to its first line feed, and the rest.
inline std::pair<std::string_view, std::string_view> SplitLine(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return {in, {}};
  return {in.substr(0, nl), in.substr(nl + 1)};
}

// Creates the function with a literal text as its only argument and evaluates it without a
// transform context.
inline void CallWithText(const dyn::FactoryPtr& f, std::string_view text) {
  dyn::Arguments args(f->CreateDefaultArguments());
  args.Set(0, dyn::TypedGetterPtr<std::string>(std::make_shared<const dyn::LiteralTypedGetter<std::string>>(std::string(text))));
  auto fn = f->CreateFunction(dyn::FunctionContext{}, &args);
  if (!fn.ok()) return;
  (void)(*fn)(Context(), nullptr).ok();
}

}  // namespace kes::ktl::ktlfuncs::fuzz
