// Equality of lists of floats as the data model's bounds are compared: equal lengths and every
// pair equal, so a list that holds a NaN equals no list.
#pragma once

#include <cstdint>

namespace kes::deltatocumulativeprocessor::pslice {

template <class A, class B>
bool Equal(const A& a, const B& b) {
  if (a.Len() != b.Len()) return false;
  for (int64_t i = 0; i < a.Len(); ++i) {
    if (!(a.At(i) == b.At(i))) return false;
  }
  return true;
}

}  // namespace kes::deltatocumulativeprocessor::pslice
