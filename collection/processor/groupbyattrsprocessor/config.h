// The group-by-attributes processor's configuration: one key, "keys". Nothing is validated;
// empty and repeated keys are dropped when the processor is created.
#pragma once

#include <string>
#include <vector>

namespace kes::groupbyattrsprocessor {

struct Config {
  // Attribute keys lifted from records to the resource, in the order given.
  std::vector<std::string> GroupByKeys;

  template <class V>
  void Visit(V& v) {
    v("keys", GroupByKeys);
  }
};

}  // namespace kes::groupbyattrsprocessor
