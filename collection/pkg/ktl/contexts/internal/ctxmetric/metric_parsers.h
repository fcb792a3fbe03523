// The context parsers that the metric, data point and exemplar contexts share: the resource, scope
// (also as "instrumentation_scope"), metric and collector paths, instantiated for K.
#pragma once

#include <string>

#include "collection/pkg/ktl/contexts/internal/ctxcommon/ctxcommon.h"
#include "collection/pkg/ktl/contexts/internal/ctxkescol/ctxkescol.h"
#include "collection/pkg/ktl/contexts/internal/ctxmetric/metric_paths.h"
#include "collection/pkg/ktl/contexts/internal/ctxresource/ctxresource.h"
#include "collection/pkg/ktl/contexts/internal/ctxscope/ctxscope.h"

namespace kes::ctxmetric {

template <class K>
ctxcommon::ContextParsers<K> MetricContextParsers() {
  return {{std::string(ctxresource::kName), ctxresource::PathGetSetter<K>},
          {std::string(ctxscope::kName), ctxscope::PathGetSetter<K>},
          {std::string(ctxscope::kLegacyName), ctxscope::PathGetSetter<K>},
          {std::string(kName), PathGetSetter<K>},
          {std::string(ctxkescol::kName), ctxkescol::PathGetSetter<K>}};
}

}  // namespace kes::ctxmetric
