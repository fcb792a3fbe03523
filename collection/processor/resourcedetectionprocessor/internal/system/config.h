// The `system` section of the resource detection processor: the host-name sources tried in order
// and the attribute switches.
#pragma once

#include <string>
#include <vector>

#include "collection/processor/resourcedetectionprocessor/internal/system/internal/metadata/resource.h"
#include "core/base/error.h"
#include "core/confmap/confmap.h"

namespace kes::resourcedetectionprocessor::internal::system {

struct Config {
  // "os", "dns", "cname", "lookup"; unset or empty: ["dns", "os"].
  std::vector<std::string> HostnameSources;
  metadata::ResourceAttributesConfig ResourceAttributes = metadata::DefaultResourceAttributesConfig();

  template <class V>
  void Visit(V& v) {
    v("hostname_sources", HostnameSources, confmap::kOmitEmpty);
    v("resource_attributes", ResourceAttributes);
  }

  // "hostname_sources contains invalid value: \"<entry>\"" for the first unknown source.
  Error Validate() const;
};

}  // namespace kes::resourcedetectionprocessor::internal::system
