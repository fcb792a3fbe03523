#include "collection/pkg/ktl/ktlfuncs/registry.h"

#include "collection/pkg/ktl/ktlfuncs/collection_converters.h"
#include "collection/pkg/ktl/ktlfuncs/encoding.h"
#include "collection/pkg/ktl/ktlfuncs/extraction.h"
#include "collection/pkg/ktl/ktlfuncs/hash.h"
#include "collection/pkg/ktl/ktlfuncs/identifiers.h"
#include "collection/pkg/ktl/ktlfuncs/lambda_functions.h"
#include "collection/pkg/ktl/ktlfuncs/map_editors.h"
#include "collection/pkg/ktl/ktlfuncs/map_key_editors.h"
#include "collection/pkg/ktl/ktlfuncs/network.h"
#include "collection/pkg/ktl/ktlfuncs/pattern.h"
#include "collection/pkg/ktl/ktlfuncs/severity.h"
#include "collection/pkg/ktl/ktlfuncs/slice_editors.h"
#include "collection/pkg/ktl/ktlfuncs/sort.h"
#include "collection/pkg/ktl/ktlfuncs/string_converters.h"
#include "collection/pkg/ktl/ktlfuncs/text_parsing.h"
#include "collection/pkg/ktl/ktlfuncs/time_functions.h"
#include "collection/pkg/ktl/ktlfuncs/type_conversion.h"
#include "collection/pkg/ktl/ktlfuncs/xml.h"

namespace kes::ktl::ktlfuncs {

namespace {

void Add(std::vector<dyn::FactoryPtr>& to, std::vector<dyn::FactoryPtr> family) {
  to.insert(to.end(), std::make_move_iterator(family.begin()), std::make_move_iterator(family.end()));
}

}  // namespace

std::vector<dyn::FactoryPtr> StandardEditors() {
  std::vector<dyn::FactoryPtr> out;
  // ---- Families of editors (add each family's <Family>Editors() here) ----
  Add(out, MapKeyEditors());   // delete_key, delete_matching_keys, keep_matching_keys, keep_keys, limit, set
  Add(out, MapEditors());      // flatten, merge_maps, stringify_all, truncate_all
  Add(out, PatternEditors());  // replace_all_matches, replace_all_patterns, replace_match, replace_pattern
  return out;
}

std::vector<dyn::FactoryPtr> Converters() {
  std::vector<dyn::FactoryPtr> out;
  out.reserve(107);
  // ---- Families of converters (add each family's <Family>Converters() here) ----
  Add(out, LambdaConverters());  // All, Any, Filter, Find, MapEach, MapKeys, Reduce, When
  Add(out, SliceConverters());   // append, delete_index
  Add(out, SortConverters());    // Sort
  Add(out, CollectionConverters());   // ContainsValue, Index, Keys, Len, SliceToMap, Values
  Add(out, TextParsingConverters());  // ParseCSV, ParseJSON, ParseKeyValue, ParseInt, ToKeyValueString
  Add(out, XMLConverters());          // ConvertAttributesToElementsXML, ..., RemoveXML
  Add(out, HashConverters());         // FNV, MD5, Murmur3Hash, Murmur3Hash128, SHA1, SHA256, SHA512, XXH3, XXH128
  Add(out, PatternConverters());      // IsMatch
  Add(out, ExtractionConverters());   // ExtractGrokPatterns, ExtractPatterns, URL, UserAgent
  Add(out, TimeConverters());         // Time, FormatTime, Now, Unix*, TruncateTime, Year, ..., Duration, Hours, ...
  Add(out, IdentifierConverters());   // ProfileID, SpanID, TraceID, UUID, UUIDv7
  Add(out, EncodingConverters());     // Base64Decode, Base64Encode, Decode, Hex
  Add(out, NetworkConverters());      // CommunityID, IsInCIDR, IsValidLuhn, Log
  Add(out, TypeConversionConverters());  // Bool, Coalesce, Double, Int, IsBool, ..., IsString, String
  Add(out, StringConverters());  // Concat, ConvertCase, HasPrefix, HasSuffix, Split, Format, Substring, Trim, ...
  Add(out, SeverityConverters());  // ParseSeverity
  return out;
}

}  // namespace kes::ktl::ktlfuncs
