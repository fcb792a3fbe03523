// The standard function tables that KTL parsers are given: StandardFuncs for statements (editors
// and converters) and StandardConverters for conditions and value expressions. The factories are
// untyped (standard_factory.h), so the function bodies compile once; the tables type them for the
// transform context K. Every call builds new factories and a new table, which the caller owns and
// may add its own functions to. Functions of one context only (IsRootSpan) are in neither table.
#pragma once

#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "collection/pkg/ktl/functions.h"
#include "collection/pkg/ktl/ktl.h"

namespace kes::ktl::ktlfuncs {

// The editors that only statements call, in table order.
std::vector<dyn::FactoryPtr> StandardEditors();
// The converters, with the two editors that stand among them (append and delete_index).
std::vector<dyn::FactoryPtr> Converters();

namespace internal {
template <class K>
std::map<std::string, Factory<K>> TableOf(const std::vector<std::vector<dyn::FactoryPtr>>& lists) {
  std::vector<Factory<K>> typed;
  for (const auto& list : lists) {
    for (const auto& f : list) typed.push_back(FactoryOf<K>(f));
  }
  // A name given twice stops the process while ktl.PanicDuplicateName is on.
  return CreateFactoryMap<K>(typed);
}
}  // namespace internal

template <class K>
std::map<std::string, Factory<K>> StandardFuncs() {
  return internal::TableOf<K>({StandardEditors(), Converters()});
}

template <class K>
std::map<std::string, Factory<K>> StandardConverters() {
  return internal::TableOf<K>({Converters()});
}

}  // namespace kes::ktl::ktlfuncs
