// Config: one operator's configuration, decoded by its `type` key into the builder that type
// registered. It is the element type of every `operators` list.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "collection/pkg/tramlet/operator/operator.h"
#include "collection/pkg/tramlet/operator/registry.h"
#include "core/confmap/conf.h"

namespace kes::tramlet::operators {

class Config {
 public:
  Config() = default;
  explicit Config(std::shared_ptr<Builder> b) : builder_(std::move(b)) {}
  // Copies hold builders of their own: SetID on a copy (the pipeline making ids unique) never
  // changes the configuration it was copied from.
  Config(const Config& o) : builder_(o.builder_ != nullptr ? o.builder_->Clone() : nullptr) {}
  Config& operator=(const Config& o) {
    if (this != &o) builder_ = o.builder_ != nullptr ? o.builder_->Clone() : nullptr;
    return *this;
  }
  Config(Config&&) noexcept = default;
  Config& operator=(Config&&) noexcept = default;

  Result<std::shared_ptr<Operator>> Build(const component::TelemetrySettings& set) const {
    return builder_->Build(set);
  }
  std::string ID() const { return builder_->ID(); }
  void SetID(std::string id) { builder_->SetID(std::move(id)); }
  std::string Type() const { return builder_->Type(); }
  const std::shared_ptr<Builder>& builder() const { return builder_; }

  // From the configuration tree ("missing required field 'type'", "non-string type T for field
  // 'type'", "unsupported type 'X'", "unmarshal to X: <cause>").
  Error Unmarshal(confmap::Conf& conf);
  Error UnmarshalJSON(std::string_view json);
  // The chosen builder's keys (nothing for an empty Config).
  Error Marshal(confmap::Conf& conf) const { return builder_ != nullptr ? builder_->EncodeConf(conf) : Error(); }
  Error UnmarshalYAML(std::string_view yaml);

  // Decoding with another registry than the process-wide one (tests).
  Error UnmarshalWith(const Registry& registry, confmap::Conf& conf);

 private:
  std::shared_ptr<Builder> builder_;
};

// The name of a configuration value's type as the decoder reports it ("int", "float64", "bool",
// "[]interface {}", "map[string]interface {}").
std::string_view ConfTypeName(const confmap::Value& v);

}  // namespace kes::tramlet::operators
