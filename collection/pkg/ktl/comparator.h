// Comparison of two dynamic values under the six operators. Never fails: kinds that cannot be
// compared give false for every operator but "not equal".
#pragma once

#include "collection/pkg/ktl/grammar.h"
#include "collection/pkg/ktl/internal/ktlcommon/value.h"

namespace kes::ktl {

using Value = ktlcommon::Value;
using Kind = ktlcommon::Kind;

class ValueComparator {
 public:
  virtual ~ValueComparator() = default;
  bool Equal(const Value& a, const Value& b) const { return Compare(a, b, grammar::CompareOp::kEq); }
  bool NotEqual(const Value& a, const Value& b) const { return Compare(a, b, grammar::CompareOp::kNe); }
  bool Less(const Value& a, const Value& b) const { return Compare(a, b, grammar::CompareOp::kLt); }
  bool LessEqual(const Value& a, const Value& b) const { return Compare(a, b, grammar::CompareOp::kLte); }
  bool GreaterEqual(const Value& a, const Value& b) const { return Compare(a, b, grammar::CompareOp::kGte); }
  bool Greater(const Value& a, const Value& b) const { return Compare(a, b, grammar::CompareOp::kGt); }
  // a is the left operand, b the right one.
  virtual bool Compare(const Value& a, const Value& b, grammar::CompareOp op) const = 0;

 private:
  friend class KtlValueComparator;
  ValueComparator() = default;
};

// The one shared, stateless comparator.
const ValueComparator& NewValueComparator();

// Deep equality of plain values (same kinds at every depth).
bool DeepEqual(const Value& a, const Value& b);

}  // namespace kes::ktl
