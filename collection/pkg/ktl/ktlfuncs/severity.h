// ParseSeverity(target, mapping): the name of the severity level whose criteria match a value, by
// a mapping written in the statement as a literal map from level name to a list of criteria
// ({"equals": [texts]} for texts, {"range": {"min": n, "max": m}} or {"range": "4xx"} for
// integers). The mapping is compiled when the statement is parsed, and a malformed or non-literal
// one fails the parse; levels are tried in the order written, criteria in list order.
#pragma once

#include <vector>

#include "collection/pkg/ktl/functions.h"

namespace kes::ktl::ktlfuncs {

dyn::FactoryPtr NewParseSeverityFactory();

// ParseSeverity, the family's one converter.
std::vector<dyn::FactoryPtr> SeverityConverters();

}  // namespace kes::ktl::ktlfuncs
