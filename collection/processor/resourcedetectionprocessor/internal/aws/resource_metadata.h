// The attribute settings and resource builder of an AWS detector, written once from the
// detector's list of attributes. A list is a macro taking X and naming each attribute as
// X(Field, "attribute.key", kind) with kind `str` (a text) or `strs` (a list of texts), in the order
// of the attribute settings; every attribute is on by default.
//
//   #define KES_EC2_ATTRIBUTES(X) X(CloudProvider, "cloud.provider", str) ...
//   KES_AWS_RESOURCE_METADATA(KES_EC2_ATTRIBUTES)
//
// gives ResourceAttributesConfig (one ResourceAttributeConfig per attribute, keys listed in Visit)
// and ResourceBuilder (Set<Field> per attribute over ResourceBuilderBase).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collection/processor/resourcedetectionprocessor/internal/resource_attributes.h"

#define KES_AWS_ATTRIBUTE_FIELD(Field, key, kind) ResourceAttributeConfig Field = EnabledAttribute();
#define KES_AWS_ATTRIBUTE_VISIT(Field, key, kind) v(key, Field);
#define KES_AWS_ATTRIBUTE_SETTER_str(Field, key) \
  void Set##Field(std::string_view value) { PutStr(config_.Field, key, value); }
#define KES_AWS_ATTRIBUTE_SETTER_strs(Field, key) \
  void Set##Field(const std::vector<std::string>& value) { PutStrs(config_.Field, key, value); }
#define KES_AWS_ATTRIBUTE_SETTER(Field, key, kind) KES_AWS_ATTRIBUTE_SETTER_##kind(Field, key)

#define KES_AWS_RESOURCE_METADATA(LIST)                                                      \
  struct ResourceAttributesConfig {                                                          \
    LIST(KES_AWS_ATTRIBUTE_FIELD)                                                            \
    template <class V>                                                                       \
    void Visit(V& v) {                                                                       \
      LIST(KES_AWS_ATTRIBUTE_VISIT)                                                          \
    }                                                                                        \
  };                                                                                         \
  class ResourceBuilder : public ResourceBuilderBase {                                       \
   public:                                                                                   \
    explicit ResourceBuilder(ResourceAttributesConfig config) : config_(config) {}           \
    LIST(KES_AWS_ATTRIBUTE_SETTER)                                                           \
                                                                                             \
   private:                                                                                  \
    ResourceAttributesConfig config_;                                                        \
  };

namespace kes::resourcedetectionprocessor::internal::aws {

// The section of a detector whose one key is `resource_attributes`.
template <class Attributes>
struct AttributesConfig {
  Attributes ResourceAttributes;

  template <class V>
  void Visit(V& v) {
    v("resource_attributes", ResourceAttributes);
  }
};

}  // namespace kes::resourcedetectionprocessor::internal::aws
