// Decodes arbitrary bytes as a metrics export request, in protobuf and in OTLP/JSON; whatever
// decodes must re-encode and decode to the same protobuf bytes.
#include <cstdlib>
#include <string>

#include "core/pdata/pmetric/metrics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kes::pmetric;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ProtoMarshaler pm;
  if (auto md = ProtoUnmarshaler().UnmarshalMetrics(in); md.ok()) {
    std::string once = *pm.MarshalMetrics(*md);
    if (static_cast<int64_t>(once.size()) != pm.MetricsSize(*md)) std::abort();
    auto again = ProtoUnmarshaler().UnmarshalMetrics(once);
    if (!again.ok() || *pm.MarshalMetrics(*again) != once) std::abort();
    (void)JSONMarshaler().MarshalMetrics(*md);
  }
  if (auto jd = JSONUnmarshaler().UnmarshalMetrics(in); jd.ok()) {
    auto js = JSONMarshaler().MarshalMetrics(*jd);
    if (!js.ok()) std::abort();
    auto again = JSONUnmarshaler().UnmarshalMetrics(*js);
    if (!again.ok() || *pm.MarshalMetrics(*again) != *pm.MarshalMetrics(*jd)) std::abort();
  }
  return 0;
}
