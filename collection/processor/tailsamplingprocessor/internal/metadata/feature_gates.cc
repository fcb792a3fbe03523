/*
 * Defines the tail sampler's feature gates and registers them in the global registry. Each
 * accessor registers its gate through Register on its first call and returns that same gate
 * afterwards. The kRegistered initialiser at the end calls the accessors one after another, its
 * comma operators fixing the order, so the gates exist without waiting for the processor to ask
 * for them. Callers therefore use the accessors alone and never register a gate themselves.
 */
#include <string>

#include "collection/processor/tailsamplingprocessor/internal/metadata/metadata.h"
#include "collection/processor/tailsamplingprocessor/pkg/tailstorageextension/tailstorage.h"
#include "core/featuregate/registry.h"

namespace kes::tailsamplingprocessor::metadata {

namespace {

// Ends in '#', so that Register can append a gate's anchor directly.
constexpr std::string_view kReference = "https://github.com/kescol/kescol/blob/main/docs/feature-gates.md#";

// Gives each gate the alpha stage and its own documentation anchor. It must run once per
// identifier, which the accessors' static locals ensure.
const featuregate::Gate* Register(std::string id, std::string description, std::string from_version) {
  std::string anchor;
  // The anchor is the identifier without its dots: processor.tailsamplingprocessor.recordpolicy
  // becomes processortailsamplingprocessorrecordpolicy.
  for (char c : id) {
    if (c != '.') anchor += c;
  }
  return featuregate::GlobalRegistry().MustRegister(
      id, featuregate::Stage::kAlpha, featuregate::WithRegisterDescription(std::move(description)),
      featuregate::WithRegisterReferenceURL(std::string(kReference) + anchor),
      featuregate::WithRegisterFromVersion(std::move(from_version)));
}

}  // namespace

const featuregate::Gate& MetricStatCountBytesSampledFeatureGate() {
  // A static local is initialised once, even with concurrent first callers. If another file's
  // initialiser calls this before kRegistered is set, the gate is registered then and the later
  // call just returns it.
  static const featuregate::Gate* gate =
      Register("processor.tailsamplingprocessor.metricstatcountbytessampled",
               "When enabled, a new metric stat_count_bytes_sampled will be available in the tail sampling processor. "
               "Differently from stat_count_traces_sampled, this metric will count the number of bytes sampled or not "
               "per sampling policy, where the original counts traces.",
               "v0.152.0");
  return *gate;
}

const featuregate::Gate& MetricStatCountSpansSampledFeatureGate() {
  static const featuregate::Gate* gate =
      Register("processor.tailsamplingprocessor.metricstatcountspanssampled",
               "When enabled, a new metric stat_count_spans_sampled will be available in the tail sampling processor. "
               "Differently from stat_count_traces_sampled, this metric will count the number of spans sampled or not "
               "per sampling policy, where the original counts traces.",
               "v0.95.0");
  return *gate;
}

const featuregate::Gate& RecordPolicyFeatureGate() {
  // CreateTraces in the factory reads this gate and, when it is on, adds an option that calls
  // SetRecordPolicy(true).
  static const featuregate::Gate* gate =
      Register("processor.tailsamplingprocessor.recordpolicy",
               "When enabled, attaches the name of the policy (and if applicable, composite policy) responsible for "
               "sampling a trace in the 'tailsampling.policy', 'tailsampling.composite_policy', and "
               "`tailsampling.cached_decision` attributes.",
               "v0.120.0");
  return *gate;
}

const featuregate::Gate& TailStorageExtensionFeatureGate() {
  // The identifier comes from the tail storage header instead of being spelled out here, so code
  // using that constant and this registration cannot drift apart. The constant is converted
  // because Register takes a std::string.
  static const featuregate::Gate* gate =
      Register(std::string(tailstorageextension::kTailStorageExtensionGateID),
               "When enabled, allows configuring tail_storage to use a tail storage extension implementation.",
               "v0.150.0");
  return *gate;
}

const featuregate::Gate& UseTracestateFeatureGate() {
  // CreateTraces reads this gate too, turning it into SetUseTracestate(true) on the new processor.
  static const featuregate::Gate* gate =
      Register("processor.tailsamplingprocessor.usetracestate",
               "When enabled, sampling policies consult Kestrion probability sampling information carried in W3C "
               "tracestate (the 'rv' and 'th' fields of the 'ot' section). The 'probabilistic' policy uses tracestate "
               "randomness for its sampling decision (falling back to the legacy FNV trace ID hash when no tracestate "
               "sampling info is present), and the processor rewrites the outgoing 'th' on sampled traces to the "
               "effective threshold across all matched policies.",
               "v0.154.0");
  return *gate;
}

namespace {
// Registers the gates, in this order, while the program initialises, so --feature-gates can switch them.
[[maybe_unused]] const bool kRegistered =
    (MetricStatCountBytesSampledFeatureGate(), MetricStatCountSpansSampledFeatureGate(), RecordPolicyFeatureGate(),
     TailStorageExtensionFeatureGate(), UseTracestateFeatureGate(), true);
}  // namespace

}  // namespace kes::tailsamplingprocessor::metadata
