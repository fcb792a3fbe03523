// Decodes arbitrary bytes as an OTLP/JSON log document; whatever decodes must survive a JSON
// round trip with the same protobuf encoding.
#include <cstdlib>
#include <string>

#include "core/pdata/plog/logs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kes::plog;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto td = JSONUnmarshaler().UnmarshalLogs(in);
  if (!td.ok()) return 0;
  auto js = JSONMarshaler().MarshalLogs(*td);
  if (!js.ok()) std::abort();
  auto again = JSONUnmarshaler().UnmarshalLogs(*js);
  if (!again.ok()) std::abort();
  ProtoMarshaler pm;
  if (*pm.MarshalLogs(*again) != *pm.MarshalLogs(*td)) std::abort();
  return 0;
}
