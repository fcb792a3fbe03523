// Converters that read maps and lists and yield a new value without changing the telemetry: Keys,
// Values, Len, Index, ContainsValue and SliceToMap. Lists and maps they return share nothing with
// their sources.
#pragma once

#include <vector>

#include "collection/pkg/ktl/functions.h"

namespace kes::ktl::ktlfuncs {

// Keys(target) / Values(target): a new list of the map's keys / of copies of its values, in the
// map's order.
dyn::FactoryPtr NewKeysFactory();
dyn::FactoryPtr NewValuesFactory();
// Len(target): the byte length of a text, or the number of entries or elements of a map or list.
dyn::FactoryPtr NewLenFactory();
// Index(target, value): the byte offset of a text in a text, or the position of the first equal
// element of a list; -1 when there is none.
dyn::FactoryPtr NewIndexFactory();
// ContainsValue(target, item): whether the list holds an element equal to the item.
dyn::FactoryPtr NewContainsValueFactory();
// SliceToMap(target, key_path?, value_path?): a map of the list's elements under their positions,
// or under the text found at key_path inside each element (the last element wins); value_path
// picks the value inside each element.
dyn::FactoryPtr NewSliceToMapFactory();

// The family's converters: ContainsValue, Index, Keys, Len, SliceToMap, Values.
std::vector<dyn::FactoryPtr> CollectionConverters();

}  // namespace kes::ktl::ktlfuncs
