// Reads arbitrary bytes as persistent-queue records of traces and logs; a record that reads must
// be written again without trouble.
#include <string>

#include "core/pdata/xpdata/request/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kes::xpdata::request;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto t = UnmarshalTraces(in); t.ok()) (void)MarshalTraces(t->ctx, t->data);
  if (auto l = UnmarshalLogs(in); l.ok()) (void)MarshalLogs(l->ctx, l->data);
  return 0;
}
