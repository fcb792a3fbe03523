#include "collection/pkg/ktl/ktlfuncs/registry.h"

#include "collection/pkg/ktl/ktlfuncs/collection_converters.h"
#include "collection/pkg/ktl/ktlfuncs/lambda_functions.h"
#include "collection/pkg/ktl/ktlfuncs/map_editors.h"
#include "collection/pkg/ktl/ktlfuncs/map_key_editors.h"
#include "collection/pkg/ktl/ktlfuncs/slice_editors.h"
#include "collection/pkg/ktl/ktlfuncs/sort.h"

namespace kes::ktl::ktlfuncs {

namespace {

void Add(std::vector<dyn::FactoryPtr>& to, std::vector<dyn::FactoryPtr> family) {
  to.insert(to.end(), std::make_move_iterator(family.begin()), std::make_move_iterator(family.end()));
}

}  // namespace

std::vector<dyn::FactoryPtr> StandardEditors() {
  std::vector<dyn::FactoryPtr> out;
  // ---- Families of editors (add each family's <Family>Editors() here) ----
  Add(out, MapKeyEditors());  // delete_key, delete_matching_keys, keep_matching_keys, keep_keys, limit, set
  Add(out, MapEditors());     // flatten, merge_maps, stringify_all, truncate_all
  // Not built yet: Pattern (replace_all_matches, replace_all_patterns, replace_match, replace_pattern).
  return out;
}

std::vector<dyn::FactoryPtr> Converters() {
  std::vector<dyn::FactoryPtr> out;
  out.reserve(107);
  // ---- Families of converters (add each family's <Family>Converters() here) ----
  Add(out, LambdaConverters());  // All, Any, Filter, Find, MapEach, MapKeys, Reduce, When
  Add(out, SliceConverters());   // append, delete_index
  Add(out, SortConverters());    // Sort
  Add(out, CollectionConverters());  // ContainsValue, Index, Keys, Len, SliceToMap, Values
  // Not built yet: Pattern (IsMatch), Extraction (ExtractPatterns, ExtractGrokPatterns, URL,
  // UserAgent), TextParsing (ParseCSV, ParseJSON, ParseKeyValue, ParseInt, ToKeyValueString), XML
  // (ConvertAttributesToElementsXML, ConvertTextToElementsXML, GetXML, InsertXML,
  // ParseSimplifiedXML, ParseXML, RemoveXML), and the identifier, type, string, hash,
  // encoding, time, duration, network and severity converters.
  return out;
}

}  // namespace kes::ktl::ktlfuncs
