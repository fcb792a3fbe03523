/*
 * Checks single pipelines and the section as a whole, each check returning its first error and
 * reading the feature gates afresh on each call.
 */
#include "core/service/pipelines/config.h"

#include <set>

#include "core/base/text.h"
#include "core/service/internal/metadata/feature_gates.h"

namespace kes::service::pipelines {

Error PipelineConfig::Validate() const {
  if (Receivers.empty()) return NewError("must have at least one receiver");
  if (Exporters.empty()) return NewError("must have at least one exporter");
  std::set<component::ID> seen;
  for (const auto& id : Processors) {
    // insert reports false for an ID already present, so [a, b, a] fails at the third entry.
    if (!seen.insert(id).second) return Errorf("references processor {} multiple times", text::Quote(id.String()));
  }
  return Error();
}

// The cast hands over the plain map, which has no Unmarshal of its own.
Error Config::Unmarshal(confmap::Conf& conf) { return conf.Unmarshal(static_cast<Base&>(*this)); }

Error Config::Validate() const {
  if (!metadata::ServiceAllowNoPipelinesFeatureGate().IsEnabled() && empty()) {
    return NewError("service must have at least one pipeline");
  }
  const auto& profiles = metadata::ServiceProfilesSupportFeatureGate();
  if (!profiles.IsEnabled()) {
    // With several profiles pipelines, the first in map order is named.
    for (const auto& [id, p] : *this) {
      if (id.Signal() == pipeline::SignalProfiles) {
        return Errorf("pipeline {}: profiling signal support is at alpha level, gated under the {} feature gate",
                      text::Quote(id.String()), text::Quote(profiles.ID()));
      }
    }
  }
  return Error();
}

const featuregate::Gate& AllowNoPipelines() { return metadata::ServiceAllowNoPipelinesFeatureGate(); }

}  // namespace kes::service::pipelines
