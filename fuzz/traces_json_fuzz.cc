// Decodes arbitrary bytes as an OTLP/JSON trace document; whatever decodes must survive a JSON
// round trip with the same protobuf encoding.
#include <cstdlib>
#include <string>

#include "core/pdata/ptrace/traces.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kes::ptrace;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto td = JSONUnmarshaler().UnmarshalTraces(in);
  if (!td.ok()) return 0;
  auto js = JSONMarshaler().MarshalTraces(*td);
  if (!js.ok()) std::abort();
  auto again = JSONUnmarshaler().UnmarshalTraces(*js);
  if (!again.ok()) std::abort();
  ProtoMarshaler pm;
  if (*pm.MarshalTraces(*again) != *pm.MarshalTraces(*td)) std::abort();
  return 0;
}
