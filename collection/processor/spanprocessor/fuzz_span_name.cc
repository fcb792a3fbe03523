// libFuzzer target: the extraction of span-name parts into attributes. The input is a rule (up to
// the first newline) and a span name (the rest); the name is rewritten by the rule, then by the
// rules again with the name kept, which must leave it as it is; nested, optional and empty groups
// at every position reach the splicing of the new name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collection/processor/spanprocessor/span_processor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  kes::spanprocessor::Config cfg;
  cfg.Name.ToAttributes.emplace();
  cfg.Name.ToAttributes->Rules = {std::string(in.substr(0, nl)), std::string(in.substr(0, nl))};
  auto sp = kes::spanprocessor::SpanProcessor::New(cfg);
  if (!sp.ok()) return 0;
  auto td = kes::ptrace::NewTraces();
  auto span = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty();
  span.SetName(in.substr(nl + 1));
  (*sp)->ProcessSpan(span);
  cfg.Name.ToAttributes->KeepOriginalName = true;
  auto keep = kes::spanprocessor::SpanProcessor::New(cfg);
  if (!keep.ok()) __builtin_trap();
  const std::string before(span.Name());
  (*keep)->ProcessSpan(span);
  if (span.Name() != before) __builtin_trap();
  return 0;
}
