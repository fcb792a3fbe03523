// Test helpers of the span metrics connector's tests: configuration from YAML over the defaults,
// and a feature gate switched for one scope.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "collection/connector/spanmetricsconnector/config.h"
#include "collection/connector/spanmetricsconnector/factory.h"
#include "core/confmap/confmap.h"
#include "core/confmap/yaml.h"
#include "core/featuregate/registry.h"
#include "tools/testmain/status_matchers.h"

namespace kes::spanmetricsconnector {

inline Result<Config> Decode(const std::string& yaml) {
  Config cfg = confmap::ConfigAs<Config>(*CreateDefaultConfig());
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  confmap::Conf conf = confmap::Conf::NewFromStringMap(*v);
  if (Error e = conf.Unmarshal(cfg)) return e;
  return cfg;
}

// Sets a gate for the scope of one test.
class GateScope {
 public:
  GateScope(const featuregate::Gate& gate, bool on) : id_(gate.ID()), restore_(gate.IsEnabled()) {
    EXPECT_OK(featuregate::GlobalRegistry().Set(id_, on));
  }
  ~GateScope() { EXPECT_OK(featuregate::GlobalRegistry().Set(id_, restore_)); }

 private:
  std::string id_;
  bool restore_;
};

}  // namespace kes::spanmetricsconnector
