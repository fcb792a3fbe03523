// The resource processor's configuration: the attribute actions applied to every resource (key
// "attributes").
#pragma once

#include <vector>

#include "collection/internal/coreinternal/attraction/attraction.h"
#include "core/base/error.h"

namespace kes::resourceprocessor {

struct Config {
  std::vector<attraction::ActionKeyValue> AttributesActions;

  template <class V>
  void Visit(V& v) {
    v("attributes", AttributesActions);
  }

  // "missing required field \"attributes\"" for an empty list; the actions are checked when a
  // processor is created.
  Error Validate() const;
};

}  // namespace kes::resourceprocessor
