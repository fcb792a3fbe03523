// Decoding of one component section (receivers, processors, exporters, connectors or extensions):
// every entry's body is decoded over the default configuration of its type's factory.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/text.h"
#include "core/component/component.h"
#include "core/component/identifiable.h"
#include "core/confmap/confmap.h"

namespace kes::kescol::configunmarshaler {

// "unknown type: \"<value>\" for id: \"<value>\" (valid values: <value>)", or for the type "logging" "the logging
// exporter has been deprecated, use the debug exporter instead".
Error ErrorUnknownType(const component::ID& id, const std::vector<component::Type>& valid);
// "error reading configuration for \"<value>\": <cause>".
Error ErrorUnmarshalError(const component::ID& id, const Error& err);

// The configurations of one kind by component ID, decoded with that kind's factories (by type and
// by deprecated alias).
template <class F>
class Configs {
 public:
  using FactoryMap = std::map<component::Type, std::shared_ptr<F>>;
  using ConfigMap = std::map<component::ID, component::ConfigPtr>;

  explicit Configs(FactoryMap factories) : factories_(std::move(factories)) {}

  const ConfigMap& configs() const { return cfgs_; }
  ConfigMap& configs() { return cfgs_; }

  // Decodes the section: the first failing entry ends it with its error.
  Error Unmarshal(confmap::Conf& conf) {
    std::map<component::ID, confmap::Value> raw;
    if (Error err = conf.Unmarshal(raw)) return err;
    cfgs_.clear();
    for (const auto& [id, body] : raw) {
      auto it = factories_.find(id.Type());
      if (it == factories_.end()) {
        std::vector<component::Type> valid;
        valid.reserve(factories_.size());
        for (const auto& [t, f] : factories_) valid.push_back(t);
        return ErrorUnknownType(id, valid);
      }
      auto sub = conf.Sub(id.String());
      if (!sub.ok()) return ErrorUnmarshalError(id, sub.error());
      component::ConfigPtr cfg = it->second->CreateDefaultConfig();
      if (Error err = cfg->UnmarshalConfig(*sub, confmap::UnmarshalOptions{})) return ErrorUnmarshalError(id, err);
      cfgs_[id] = std::move(cfg);
    }
    return Error();
  }

 private:
  ConfigMap cfgs_;
  FactoryMap factories_;
};

}  // namespace kes::kescol::configunmarshaler
