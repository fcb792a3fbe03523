// Sort: a sorted copy of a list. Typed lists of texts, 64-bit integers, doubles and bools sort by
// their own order; data-model lists (and plain lists of values, converted first) sort by a key of
// one kind chosen from their elements: text when any element is a text, bool or empty, double when
// integers and doubles mix, else the elements' own kind. A data-model list holding a map, list or
// byte string comes back unchanged.
#pragma once

#include <vector>

#include "collection/pkg/ktl/functions.h"

namespace kes::ktl::ktlfuncs {

// Sort(target, order?): order "asc" (the default) or "desc", fixed when the statement is parsed.
dyn::FactoryPtr NewSortFactory();

// The family's converters: Sort.
std::vector<dyn::FactoryPtr> SortConverters();

}  // namespace kes::ktl::ktlfuncs
