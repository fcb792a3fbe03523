// The configuration of the health check extension: the health check's record (legacy keys at the
// top level, then "grpc", "http" and "component_health"), with one check of its own: the
// component-status sections need the feature gate.
#pragma once

#include "collection/internal/healthcheck/config.h"

namespace kes::healthcheckextension {

struct Config {
  healthcheck::Config Core;

  template <class V>
  void Visit(V& v) {
    v.Squash("config", Core);
  }

  // "v2 healthcheck configuration (http/grpc fields) detected but feature gate is disabled. ..."
  Error Validate() const;
};

}  // namespace kes::healthcheckextension
