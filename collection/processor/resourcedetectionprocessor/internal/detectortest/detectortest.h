// Test support of the detectors.
#pragma once

#include <map>
#include <string>

#include "core/pdata/pcommon/generated_wrappers.h"
#include "core/pdata/pcommon/map.h"

namespace kes::resourcedetectionprocessor::internal::detectortest {

// The resource's attributes by key, each value in its text form.
inline std::map<std::string, std::string> Attrs(pcommon::Resource r) {
  std::map<std::string, std::string> out;
  for (auto [k, v] : r.Attributes().All()) out[std::string(k)] = v.AsString();
  return out;
}

}  // namespace kes::resourcedetectionprocessor::internal::detectortest
