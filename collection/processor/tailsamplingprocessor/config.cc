/*
 * Checks a decoded configuration in two steps, the spelling of sampling_strategy and then the gate
 * that tail_storage needs, and returns the first failure as the whole message.
 */
#include "collection/processor/tailsamplingprocessor/config.h"

#include "collection/processor/tailsamplingprocessor/internal/metadata/metadata.h"
#include "core/base/text.h"

namespace kes::tailsamplingprocessor {

Error Config::Validate() const {
  if (SamplingStrategy != kTraceComplete && SamplingStrategy != kSpanIngest) {
    return NewError("invalid sampling_strategy " + text::Quote(SamplingStrategy) + ", expected one of " +
                    text::Quote(kTraceComplete) + " or " + text::Quote(kSpanIngest));
  }
  // The gate matters only when the key was given, so a configuration without tail_storage passes
  // whatever the gate's state.
  if (TailStorageID.has_value() && !metadata::TailStorageExtensionFeatureGate().IsEnabled()) {
    const auto& id = metadata::TailStorageExtensionFeatureGate().ID();
    return NewError("'tail_storage' requires the " + text::Quote(id) +
                    " feature gate to be enabled, use --feature-gates=+" + std::string(id));
  }
  return Error();
}

}  // namespace kes::tailsamplingprocessor
