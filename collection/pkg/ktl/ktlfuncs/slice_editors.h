// The editors that change a list held at a path: append and delete_index. They stand in the
// converter list of the registry (so conditions' parsers know them too), write the new list
// through the target's setter and yield nothing. A failure writes nothing.
#pragma once

#include <vector>

#include "collection/pkg/ktl/functions.h"

namespace kes::ktl::ktlfuncs {

// append(target, value?, values?): the target's list (a missing value: an empty one; a single
// value: a list holding it) with the value, then the values, added at its end.
dyn::FactoryPtr NewAppendFactory();
// delete_index(target, start_index, end_index?): removes the elements start <= i < end (end
// defaults to start + 1).
dyn::FactoryPtr NewDeleteIndexFactory();

// The family's functions: append, delete_index.
std::vector<dyn::FactoryPtr> SliceConverters();

}  // namespace kes::ktl::ktlfuncs
