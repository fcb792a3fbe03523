// The editors that assign a value to a path (set) and that edit the key set of an attribute map
// held at a path: delete_key, delete_matching_keys, keep_matching_keys, keep_keys and limit. They
// yield nothing; the map editors write the new map with one setter call, so a failing run leaves
// the telemetry as it was.
#pragma once

#include <vector>

#include "collection/pkg/ktl/functions.h"

namespace kes::ktl::ktlfuncs {

// set(target, value): writes the value; a value that is nothing writes nothing.
dyn::FactoryPtr NewSetFactory();
// delete_key(target, key): removes the entry (the map's last entry takes its place).
dyn::FactoryPtr NewDeleteKeyFactory();
// delete_matching_keys(target, pattern) / keep_matching_keys(target, pattern): removes the entries
// whose key the regular expression finds a match in / finds none in. A literal pattern is compiled
// when the statement is parsed, any other at every run.
dyn::FactoryPtr NewDeleteMatchingKeysFactory();
dyn::FactoryPtr NewKeepMatchingKeysFactory();
// keep_keys(target, [key, ...]): removes the entries whose key is not listed.
dyn::FactoryPtr NewKeepKeysFactory();
// limit(target, limit, priority_keys): keeps the priority keys present and the first other entries
// up to limit entries; logs the discarded keys at debug level.
dyn::FactoryPtr NewLimitFactory();

// The family's editors: delete_key, delete_matching_keys, keep_matching_keys, keep_keys, limit, set.
std::vector<dyn::FactoryPtr> MapKeyEditors();

}  // namespace kes::ktl::ktlfuncs
