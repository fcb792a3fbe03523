/*
 * Decides how two dynamic values relate under the six operators, through the one shared object
 * that NewValueComparator returns. Compare settles a nil left operand first, then branches on the
 * kind of the left operand: scalars go to Ordered, containers are reduced to one equality verdict
 * that EqualityOnly turns into an answer, and unmatched kinds end in NeOnly. When a pdata
 * container meets a plain one, the pdata side is first copied into plain form so that DeepEqual
 * can walk both. DeepEqual is stricter than Compare, since it wants the same kind at every depth.
 */
#include "collection/pkg/ktl/comparator.h"

#include <cmath>

namespace kes::ktl {

using grammar::CompareOp;
using ktlcommon::PlainList;
using ktlcommon::PlainMap;

namespace {

// With a NaN operand the built-in operators make kNe true and the other five false, so NaN is
// unequal even to itself.
template <class T>
bool Ordered(const T& a, const T& b, CompareOp op) {
  switch (op) {
    case CompareOp::kEq: return a == b;
    case CompareOp::kNe: return a != b;
    case CompareOp::kLt: return a < b;
    case CompareOp::kLte: return a <= b;
    case CompareOp::kGte: return a >= b;
    case CompareOp::kGt: return a > b;
  }
  return false;
}

// Containers have no order here, so the four ordering operators are false even for equal ones: two
// equal maps give true for kEq but false for kLte.
bool EqualityOnly(bool eq, CompareOp op) {
  if (op == CompareOp::kEq) return eq;
  if (op == CompareOp::kNe) return !eq;
  return false;
}

bool NeOnly(CompareOp op) { return op == CompareOp::kNe; }

Value PlainOfPMap(const Value& v);
Value PlainOfPSlice(const Value& v);

Value PlainOfRaw(const pcommon::RawValue& r) {
  // The case numbers are positions in the RawValue variant and must keep step with it: std::get
  // throws when the named type is not the one held. Position 0 and anything unlisted become nil.
  switch (r.index()) {
    case 1: return Value::Str(std::get<std::string>(r));
    case 2: return Value::Int(std::get<int64_t>(r));
    case 3: return Value::Float(std::get<double>(r));
    case 4: return Value::Bool(std::get<bool>(r));
    case 5: {
      const auto& b = std::get<pcommon::RawBytes>(r);
      return Value::Bytes(std::string(b.begin(), b.end()));
    }
    case 6: {
      auto m = std::make_shared<PlainMap>();
      for (const auto& [k, e] : std::get<pcommon::RawMap>(r)) m->emplace(k, PlainOfRaw(e));
      return Value::Map(std::move(m));
    }
    case 7: {
      auto l = std::make_shared<PlainList>();
      for (const auto& e : std::get<pcommon::RawSlice>(r)) l->push_back(PlainOfRaw(e));
      return Value::List(std::move(l));
    }
    default: return Value::Nil();
  }
}

Value PlainOfPMap(const Value& v) { return PlainOfRaw(pcommon::RawValue(v.AsPMap().AsRaw())); }
Value PlainOfPSlice(const Value& v) { return PlainOfRaw(pcommon::RawValue(v.AsPSlice().AsRaw())); }

bool SameView(const Value& a, const Value& b) { return a.AsMap() == b.AsMap(); }  // compares the payload pointer

}  // namespace

bool DeepEqual(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNil: return true;
    case Kind::kBool: return a.AsBool() == b.AsBool();
    case Kind::kInt:
    case Kind::kPlatformInt:
    case Kind::kUint8:
    case Kind::kDuration: return a.AsInt() == b.AsInt();
    case Kind::kFloat: return a.AsFloat() == b.AsFloat();
    case Kind::kString: return a.AsString() == b.AsString();
    // The null mark counts too, so null bytes and empty bytes are unequal.
    case Kind::kBytes: return a.IsNullBytes() == b.IsNullBytes() && a.AsBytes() == b.AsBytes();
    case Kind::kList: {
      if (SameView(a, b)) return true;
      if ((a.AsList() == nullptr) != (b.AsList() == nullptr)) return false;
      const PlainList& x = *a.AsList();
      const PlainList& y = *b.AsList();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!DeepEqual(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::kMap: {
      // A shared payload ends the walk at once, so a map that holds NaN equals itself. Two null
      // maps also leave here, and the next test drops a single null one, so both dereferences
      // below are valid.
      if (SameView(a, b)) return true;
      if ((a.AsMap() == nullptr) != (b.AsMap() == nullptr)) return false;
      const PlainMap& x = *a.AsMap();
      const PlainMap& y = *b.AsMap();
      if (x.size() != y.size()) return false;
      // Equal sizes make one direction enough: when each key of x is found in y, y has no room for
      // another.
      for (const auto& [k, e] : x) {
        auto it = y.find(k);
        if (it == y.end() || !DeepEqual(e, it->second)) return false;
      }
      return true;
    }
    case Kind::kPMap: {
      if (a.AsPMap().orig() == b.AsPMap().orig()) return true;
      // Same entries in the same stored order.
      const auto* x = a.AsPMap().orig();
      const auto* y = b.AsPMap().orig();
      if (x->size() != y->size()) return false;
      for (size_t i = 0; i < x->size(); ++i) {
        if ((*x)[i].Key != (*y)[i].Key) return false;
      }
      return a.AsPMap().Equal(b.AsPMap());
    }
    case Kind::kPSlice: return a.AsPSlice().orig() == b.AsPSlice().orig() || a.AsPSlice().Equal(b.AsPSlice());
    case Kind::kPValue: return a.AsPValue().orig() == b.AsPValue().orig() || a.AsPValue().Equal(b.AsPValue());
    // The zone counts here but not in Compare: one instant in two zones is equal as a pair of
    // operands, yet unequal as list elements.
    case Kind::kTime: return a.AsTime().unix_nanos == b.AsTime().unix_nanos && a.AsTime().zone == b.AsTime().zone;
    case Kind::kTypedList: {
      const auto& x = *a.AsTyped();
      const auto& y = *b.AsTyped();
      return x.elem == y.elem && x.ints == y.ints && x.floats == y.floats && x.strs == y.strs;
    }
    case Kind::kLambda: return a.AsLambda() == b.AsLambda();
    case Kind::kObject:
      return a.AsObject()->TypeName() == b.AsObject()->TypeName() && a.AsObject()->Equal(*b.AsObject());
  }
  return false;
}

class KtlValueComparator final : public ValueComparator {
 public:
  bool Compare(const Value& a, const Value& b, CompareOp op) const override {
    if (static_cast<int>(op) < 0 || static_cast<int>(op) > 5) return false;
    const bool a_nil = a.IsNil() || a.IsNullBytes();
    if (a_nil) {
      if (b.IsNil() || b.IsNullBytes()) {
        // Two nils count as equal, so kLte and kGte hold along with kEq; null bytes count as nil
        // on either side.
        return op == CompareOp::kEq || op == CompareOp::kLte || op == CompareOp::kGte;
      }
      return NeOnly(op);
    }
    switch (a.kind()) {
      case Kind::kBool:
        if (b.kind() != Kind::kBool) return NeOnly(op);
        return Ordered(static_cast<int>(a.AsBool()), static_cast<int>(b.AsBool()), op);
      case Kind::kInt:
        if (b.kind() == Kind::kInt) return Ordered(a.AsInt(), b.AsInt(), op);
        // The int is widened to double, so beyond 2^53 neighbours can merge: 9007199254740993
        // equals the float 9007199254740992.
        if (b.kind() == Kind::kFloat) return Ordered(static_cast<double>(a.AsInt()), b.AsFloat(), op);
        return NeOnly(op);
      case Kind::kFloat:
        if (b.kind() == Kind::kFloat) return Ordered(a.AsFloat(), b.AsFloat(), op);
        if (b.kind() == Kind::kInt) return Ordered(a.AsFloat(), static_cast<double>(b.AsInt()), op);
        return NeOnly(op);
      case Kind::kString:
        if (b.kind() != Kind::kString) return NeOnly(op);
        return Ordered(a.AsString(), b.AsString(), op);
      case Kind::kBytes:
        if (b.kind() != Kind::kBytes || b.IsNullBytes()) return NeOnly(op);
        return Ordered(a.AsBytes(), b.AsBytes(), op);
      case Kind::kPMap:
        if (b.kind() == Kind::kPMap) return EqualityOnly(a.AsPMap().Equal(b.AsPMap()), op);
        // The copy holds plain kinds at every depth and DeepEqual does not mix int with float, so
        // {n: 1} differs from {n: 1.0} although 1 equals 1.0 as bare operands.
        if (b.kind() == Kind::kMap) return EqualityOnly(DeepEqual(PlainOfPMap(a), b), op);
        return NeOnly(op);
      case Kind::kMap:
        if (b.kind() == Kind::kMap) return EqualityOnly(DeepEqual(a, b), op);
        if (b.kind() == Kind::kPMap) return EqualityOnly(DeepEqual(a, PlainOfPMap(b)), op);
        return NeOnly(op);
      case Kind::kPSlice:
        if (b.kind() == Kind::kPSlice) return EqualityOnly(a.AsPSlice().Equal(b.AsPSlice()), op);
        if (b.kind() == Kind::kList) return EqualityOnly(DeepEqual(PlainOfPSlice(a), b), op);
        return NeOnly(op);
      case Kind::kList:
        if (b.kind() == Kind::kList) return EqualityOnly(DeepEqual(a, b), op);
        if (b.kind() == Kind::kPSlice) return EqualityOnly(DeepEqual(a, PlainOfPSlice(b)), op);
        return NeOnly(op);
      case Kind::kTime:
        if (b.kind() != Kind::kTime) return NeOnly(op);
        return Ordered(a.AsTime().unix_nanos, b.AsTime().unix_nanos, op);
      case Kind::kDuration:
        if (b.kind() != Kind::kDuration) return NeOnly(op);
        return Ordered(a.AsInt(), b.AsInt(), op);
      default:
        return EqualityOnly(a.kind() == b.kind() && DeepEqual(a, b), op);
    }
  }
};

const ValueComparator& NewValueComparator() {
  // Created on first use, once even with several threads, and never deleted, so the reference
  // stays valid during static destruction.
  static const KtlValueComparator* c = new KtlValueComparator();
  return *c;
}

}  // namespace kes::ktl
