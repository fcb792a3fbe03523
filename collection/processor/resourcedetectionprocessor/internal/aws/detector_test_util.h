// What the AWS detectors' tests share: a detector section decoded from YAML and a resource's
// attributes as texts (lists in their JSON form).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "core/confmap/confmap.h"
#include "core/confmap/yaml.h"
#include "core/pdata/pcommon/generated_wrappers.h"

namespace kes::resourcedetectionprocessor::internal::aws {

template <class Cfg>
Cfg DecodeSection(std::string_view yaml) {
  Cfg cfg;
  if (auto tree = confmap::ParseYAML(yaml); !tree.ok()) {
    ADD_FAILURE() << tree.error().Message();
  } else if (Error err = confmap::Conf::NewFromStringMap(*tree).Unmarshal(cfg)) {
    ADD_FAILURE() << err.Message();
  }
  return cfg;
}

inline std::map<std::string, std::string> AttributeTexts(pcommon::Resource resource) {
  std::map<std::string, std::string> texts;
  for (auto [key, value] : resource.Attributes().All()) texts.emplace(key, value.AsString());
  return texts;
}

}  // namespace kes::resourcedetectionprocessor::internal::aws
