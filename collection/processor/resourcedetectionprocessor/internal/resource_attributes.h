// The switch of one resource attribute (`resource_attributes::<attribute>::enabled` in a detector's
// section) and the builder base that writes only switched-on attributes. Each detector's
// `internal/metadata/resource.h` lists its attributes once, in alphabetical order, as
//   #define KES_FOO_ATTRIBUTES(X) X(CloudRegion, "cloud.region", true, Str) ...
//   KES_RESOURCE_ATTRIBUTES(KES_FOO_ATTRIBUTES)
// which declares ResourceAttributesConfig (one ResourceAttributeConfig per attribute, the key list,
// the defaults), DefaultResourceAttributesConfig() and ResourceBuilder (SetCloudRegion, ...; value
// kinds Str, Int and Strs, a list of strings).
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

#define KES_RA_ARG_Str std::string_view
#define KES_RA_ARG_Int int64_t
#define KES_RA_ARG_Strs const std::vector<std::string>&
#define KES_RA_FIELD(Name, key, on, Kind) \
  ::kes::resourcedetectionprocessor::internal::ResourceAttributeConfig Name{.Enabled = on};
#define KES_RA_VISIT(Name, key, on, Kind) v(key, Name);
#define KES_RA_SETTER(Name, key, on, Kind) \
  void Set##Name(KES_RA_ARG_##Kind value) { Put##Kind(config_.Name, key, value); }
#define KES_RESOURCE_ATTRIBUTES(LIST)                                                                  \
  struct ResourceAttributesConfig {                                                                    \
    LIST(KES_RA_FIELD)                                                                                 \
    template <class V>                                                                                 \
    void Visit(V& v) {                                                                                 \
      LIST(KES_RA_VISIT)                                                                               \
    }                                                                                                  \
    friend bool operator==(const ResourceAttributesConfig&, const ResourceAttributesConfig&) = default; \
  };                                                                                                   \
  inline ResourceAttributesConfig DefaultResourceAttributesConfig() { return {}; }                     \
  class ResourceBuilder : public ::kes::resourcedetectionprocessor::internal::ResourceBuilderBase {   \
   public:                                                                                             \
    using Attributes = ResourceAttributesConfig;                                                       \
    explicit ResourceBuilder(ResourceAttributesConfig config) : config_(config) {}                     \
    LIST(KES_RA_SETTER)                                                                                \
                                                                                                       \
   private:                                                                                            \
    ResourceAttributesConfig config_;                                                                  \
  };
