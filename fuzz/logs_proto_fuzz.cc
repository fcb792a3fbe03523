// Decodes arbitrary bytes as a log export request; whatever decodes must re-encode and decode
// to the same bytes.
#include <cstdlib>
#include <string>

#include "core/pdata/plog/logs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kes::plog;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto td = ProtoUnmarshaler().UnmarshalLogs(in);
  if (!td.ok()) return 0;
  ProtoMarshaler pm;
  std::string once = *pm.MarshalLogs(*td);
  if (static_cast<int64_t>(once.size()) != pm.LogsSize(*td)) std::abort();
  auto again = ProtoUnmarshaler().UnmarshalLogs(once);
  if (!again.ok() || *pm.MarshalLogs(*again) != once) std::abort();
  (void)JSONMarshaler().MarshalLogs(*td);
  return 0;
}
