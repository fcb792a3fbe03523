// The functions that take lambdas: When, which picks one of two values by a condition, and the
// collection converters that call a lambda per element of a list or map (Filter, MapEach, Reduce,
// MapKeys, Any, All, Find). A lambda argument parses only while the gate
// ktl.functions.enableLambda is on; the functions stay registered either way.
//
// Over a list a lambda receives (index, element), over a map (key, value); Reduce's accumulator
// receives the accumulated value first. Elements reach the lambda in their plain form
// (funcutil::SetLambdaArgs). Every list or map returned is new; the source is only read.
#pragma once

#include <vector>

#include "collection/pkg/ktl/functions.h"

namespace kes::ktl::ktlfuncs {

// When(condition, true_value, false_value): the condition is a lambda without parameters that
// must yield a bool; only the chosen value is read.
dyn::FactoryPtr NewWhenFactory();
// Filter(source, (i, x) => bool): a new list or map of the accepted elements, in source order.
dyn::FactoryPtr NewFilterFactory();
// MapEach(source, (i, x) => value): a new list or map of the same length holding the results.
dyn::FactoryPtr NewMapEachFactory();
// Reduce(source, seed, (acc, i, x) => value): the last result, or the seed for an empty source.
dyn::FactoryPtr NewReduceFactory();
// MapKeys(map, (k, v) => string): a new map under the mapped keys; of keys mapped alike the last
// value wins at the first one's position.
dyn::FactoryPtr NewMapKeysFactory();
// Any(source, (i, x) => bool) and All(...): whether some / every element is accepted.
dyn::FactoryPtr NewAnyFactory();
dyn::FactoryPtr NewAllFactory();
// Find(source, (i, x) => bool, mapper?): the first accepted element (a map's value), or the
// mapper's result for it; nil when none is accepted.
dyn::FactoryPtr NewFindFactory();

// The family's converters: All, Any, Filter, Find, MapEach, MapKeys, Reduce, When.
std::vector<dyn::FactoryPtr> LambdaConverters();

}  // namespace kes::ktl::ktlfuncs
