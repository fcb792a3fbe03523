// libFuzzer target: grok compilation and matching. The first byte chooses named-captures-only,
// then the first line is the expression (a definition "NAME=..." before a tab is added first),
// the rest a text to match.
#include "collection/pkg/ktl/ktlfuncs/fuzz_call.h"
#include "collection/pkg/ktl/ktlfuncs/grok.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool named_only = data[0] & 1;
  auto [expr, text] = kes::ktl::ktlfuncs::fuzz::SplitLine(data + 1, size - 1);
  kes::ktl::ktlfuncs::grok::Engine engine;
  if (size_t tab = expr.find('\t'); tab != std::string_view::npos) {
    std::string_view def = expr.substr(0, tab);
    expr = expr.substr(tab + 1);
    if (size_t eq = def.find('='); eq != std::string_view::npos) {
      engine.AddPattern(def.substr(0, eq), def.substr(eq + 1)).IgnoreError();
    }
  }
  auto m = engine.Compile(expr, named_only);
  if (m.ok()) {
    auto out = kes::pcommon::NewMap();
    (*m)->Match(text, out).IgnoreError();
  }
  return 0;
}
