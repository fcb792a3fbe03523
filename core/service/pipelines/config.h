// The pipelines of the service section (service::pipelines): per pipeline ID the receivers that
// feed it, the processors it passes data through and the exporters it ends in, and the checks
// each pipeline and the whole section must pass before the service is built.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/component/identifiable.h"
#include "core/confmap/confmap.h"
#include "core/featuregate/gate.h"
#include "core/pipeline/pipeline.h"

namespace kes::service::pipelines {

// One pipeline. A missing list is empty.
struct PipelineConfig {
  std::vector<component::ID> Receivers;
  std::vector<component::ID> Processors;
  std::vector<component::ID> Exporters;

  template <class V>
  void Visit(V& v) {
    v("receivers", Receivers);
    v("processors", Processors);
    v("exporters", Exporters);
  }

  // "must have at least one receiver", "must have at least one exporter", or "references
  // processor \"<value>\" multiple times" for the first processor listed twice. Repeated receivers and
  // exporters are not rejected here.
  Error Validate() const;
};

// The value of service::pipelines: pipeline ID to pipeline. Decodes as a map keyed by pipeline
// ID text; validation visits the section, then each pipeline under its ID text.
class Config : public std::map<pipeline::ID, PipelineConfig> {
 public:
  using Base = std::map<pipeline::ID, PipelineConfig>;
  using Base::Base;

  // The pipelines as entries keyed by their ID texts (encoding and the validation walk).
  template <class V>
  void Visit(V& v) {
    for (auto& [id, p] : *this) {
      const std::string key = id.String();
      v(key, p);
    }
  }
  Error Unmarshal(confmap::Conf& conf);

  // The section as a whole (not its pipelines): "service must have at least one pipeline" while
  // service.AllowNoPipelines is off; a profiles pipeline while service.profilesSupport is off.
  Error Validate() const;
};

// The gate that lets the collector's whole-configuration check accept a configuration without
// receivers and exporters ("service.AllowNoPipelines").
const featuregate::Gate& AllowNoPipelines();

}  // namespace kes::service::pipelines
