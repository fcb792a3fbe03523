// The options that name the instrumentation scope of a meter or tracer.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/telemetryapi/attribute.h"

namespace kes::telemetry {

struct ScopeConfig {
  std::string version;
  std::string schema_url;
  attribute::Set attributes;
};

// One option of a Meter or Tracer request. Options apply in order; a later one wins.
class ScopeOption {
 public:
  explicit ScopeOption(std::function<void(ScopeConfig&)> fn) : fn_(std::move(fn)) {}
  void Apply(ScopeConfig& c) const { fn_(c); }

 private:
  std::function<void(ScopeConfig&)> fn_;
};

using MeterOption = ScopeOption;
using TracerOption = ScopeOption;

ScopeOption WithInstrumentationVersion(std::string version);
ScopeOption WithSchemaURL(std::string url);
// Replaces the scope attributes.
ScopeOption WithInstrumentationAttributes(attribute::Set attrs);
ScopeOption WithInstrumentationAttributes(std::vector<attribute::KeyValue> attrs);

// The configuration the options give.
ScopeConfig NewScopeConfig(const std::vector<ScopeOption>& opts);

}  // namespace kes::telemetry
