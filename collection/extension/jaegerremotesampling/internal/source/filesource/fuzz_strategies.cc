// libFuzzer target: strategies documents as a sampling server or file may hold them. Decoding
// either fails with an error or gives a document from which both merging forms build strategies
// with a default answer; nothing crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collection/extension/jaegerremotesampling/internal/source/filesource/strategies.h"
#include "core/base/fatal.h"
#include "core/log/core.h"

namespace fs = kes::jaegerremotesampling::filesource;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (64 << 10)) return 0;
  auto doc = fs::DecodeStrategies(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc.ok() || !doc->has_value()) return 0;
  static const kes::log::Logger logger(kes::log::NewNopCore());
  for (bool include : {false, true}) {
    auto built = fs::BuildStrategies(**doc, include, logger);
    if (!built->default_strategy) kes::Fatal("strategies without a default answer");
  }
  return 0;
}
