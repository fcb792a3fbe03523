// libFuzzer target: replacement templates. The first line is the expression, the second the
// template, the rest the text; also the replacement format check and fill.
#include "collection/pkg/ktl/ktlfuncs/fuzz_call.h"
#include "collection/pkg/ktl/ktlfuncs/pattern.h"
#include "core/base/printf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [pattern, rest] = kes::ktl::ktlfuncs::fuzz::SplitLine(data, size);
  auto [tmpl, text] = kes::ktl::ktlfuncs::fuzz::SplitLine(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
  auto re = kes::regex::Compile(pattern);
  if (re.ok()) kes::ktl::ktlfuncs::ReplaceAllTemplate(**re, text, tmpl);
  const kes::text::FormatArg args[] = {kes::text::FormatArg::String(text), kes::text::FormatArg::Int(-7),
                                       kes::text::FormatArg::Float(0.5)};
  kes::text::Sprintf(tmpl, args);
  return 0;
}
