// The switch of one resource attribute (`resource_attributes::<attribute>::enabled` in a detector's
// section) and the builder base that writes only switched-on attributes. Each detector's
// `internal/metadata` lists its attributes as one ResourceAttributesConfig record of these switches
// and one ResourceBuilder with a setter per attribute over ResourceBuilderBase.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/confmap/confmap.h"
#include "core/pdata/pcommon/generated_wrappers.h"

namespace kes::resourcedetectionprocessor::internal {

struct ResourceAttributeConfig {
  bool Enabled = false;
  // Whether the configuration named `enabled` for this attribute; set by Unmarshal.
  bool enabled_set_by_user = false;

  template <class V>
  void Visit(V& v) {
    v("enabled", Enabled);
  }

  // Decodes the attribute's section (keys other than `enabled` are rejected) and records whether
  // it named `enabled`. An absent section keeps the default.
  Error Unmarshal(confmap::Conf& conf);

  friend bool operator==(const ResourceAttributeConfig& a, const ResourceAttributeConfig& b) {
    return a.Enabled == b.Enabled;
  }
};

inline ResourceAttributeConfig EnabledAttribute() { return {.Enabled = true}; }

// Writes the attributes of one detection into a resource; Emit hands the resource over and starts
// a new one. Not synchronised: it serves one detection at a time.
class ResourceBuilderBase {
 public:
  // The resource built so far; the builder starts a new empty one.
  pcommon::OwnedResource Emit();

 protected:
  void PutStr(const ResourceAttributeConfig& c, std::string_view key, std::string_view v);
  void PutInt(const ResourceAttributeConfig& c, std::string_view key, int64_t v);
  // A list of strings; an existing value of the key is replaced.
  void PutStrs(const ResourceAttributeConfig& c, std::string_view key, const std::vector<std::string>& v);

 private:
  pcommon::OwnedResource res_ = pcommon::NewResource();
};

}  // namespace kes::resourcedetectionprocessor::internal
