// The attributes processor's configuration: the legacy include/exclude selection (keys "include"
// and "exclude") and the attribute actions (key "actions"), all at the top level of the section.
#pragma once

#include "collection/internal/coreinternal/attraction/attraction.h"
#include "collection/internal/filter/filterconfig/filterconfig.h"
#include "core/base/error.h"

namespace kes::attributesprocessor {

struct Config {
  filter::filterconfig::MatchConfig MatchConfig;
  attraction::Settings Settings;

  template <class V>
  void Visit(V& v) {
    v.Squash("matchconfig", MatchConfig);
    v.Squash("settings", Settings);
  }

  // "missing required field \"actions\"" for an empty list; the actions and the selection are
  // checked when a processor is created.
  Error Validate() const;
};

}  // namespace kes::attributesprocessor
