// Decodes arbitrary bytes as a trace export request; whatever decodes must re-encode and decode
// to the same bytes.
#include <cstdlib>
#include <string>

#include "core/pdata/ptrace/traces.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kes::ptrace;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto td = ProtoUnmarshaler().UnmarshalTraces(in);
  if (!td.ok()) return 0;
  ProtoMarshaler pm;
  std::string once = *pm.MarshalTraces(*td);
  if (static_cast<int64_t>(once.size()) != pm.TracesSize(*td)) std::abort();
  auto again = ProtoUnmarshaler().UnmarshalTraces(once);
  if (!again.ok() || *pm.MarshalTraces(*again) != once) std::abort();
  (void)JSONMarshaler().MarshalTraces(*td);
  return 0;
}
