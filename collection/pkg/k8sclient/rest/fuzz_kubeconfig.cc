// libFuzzer target: a kubeconfig text (merged, context resolved, data fields decoded).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collection/pkg/k8sclient/rest/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = kes::k8sclient::rest::ParseKubeconfig(std::string_view(reinterpret_cast<const char*>(data), size), "/nonexistent");
  if (r.ok() && r->config && r->config->Host.empty()) __builtin_trap();
  return 0;
}
