// Test helpers for processors: create-call settings that write and keep nothing, and a
// component's configuration decoded from YAML over its defaults.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/component/component.h"
#include "core/confmap/confmap.h"
#include "core/confmap/yaml.h"
#include "core/processor/processor.h"

namespace kes::processortest {

// Settings of a processor of the type: a logger that writes nothing, an in-memory meter provider
// and a tracer provider that records nothing.
processor::Settings NewNopSettings(const component::Type& type);

// The configuration record held by defaults (a factory's CreateDefaultConfig()) with the YAML
// section decoded over a copy of it; the decoder's error as it is.
template <class Config>
Result<Config> DecodeOver(const component::ConfigPtr& defaults, std::string_view yaml) {
  Config cfg = confmap::ConfigAs<Config>(*defaults);
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  if (Error err = confmap::Conf::NewFromStringMap(*v).Unmarshal(cfg)) return err;
  return cfg;
}

// What Validate says of the YAML section decoded over defaults: "" for a valid configuration, its
// message otherwise, and "decoding failed: <error>" when the section does not decode (which no
// expected message matches).
template <class Config>
std::string ValidationMessage(const component::ConfigPtr& defaults, std::string_view yaml) {
  Result<Config> cfg = DecodeOver<Config>(defaults, yaml);
  if (!cfg.ok()) return "decoding failed: " + cfg.error().Message();
  Error err = cfg->Validate();
  return err ? err.Message() : std::string();
}

}  // namespace kes::processortest
