// Paths whose read has one of the common shapes, and their comparisons with constants.
//
// Most conditions compare a path with a constant: `kind == SPAN_KIND_SERVER`,
// `attributes["http.method"] == "GET"`. For the three shapes below the comparison is built by the
// path itself (in the context's typed wrapper, ktl.h: ktl::IntPath, ktl::StringPath,
// ktl::MapEntryPath), with the context's read compiled into it: one call per evaluation, no Value,
// no Result, no error. The result is the one the shared comparator gives for the path's value
// (as its Get yields it) and the constant:
//   an integer field (kinds, codes)      against an int or a float constant;
//   a text field borrowed from the record against a string constant;
//   one entry of a map by a fixed key    against a string, int, float or bool constant (an absent
//                                        key reads as nil).
// Other constant kinds and other paths take the general comparison.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "collection/pkg/ktl/boolexpr.h"
#include "collection/pkg/ktl/grammar.h"
#include "core/pdata/pcommon/value.h"

namespace kes::ktl::dyn {

// A path getter-setter that builds its own comparison with a constant.
class ShapedGetSetter : public GetSetter {
 public:
  // The comparison (path op c), or null when the constant's kind has no rule for this shape.
  virtual BoolExprPtr NewComparison(const Value& c, grammar::CompareOp op) const = 0;
};

// The comparisons the shapes build (their common base, so that tests can tell them apart).
class ShapedComparisonExpr : public BoolExpr {};

// The operator with its operands swapped: (a op b) == (b MirrorOp(op) a).
constexpr grammar::CompareOp MirrorOp(grammar::CompareOp op) {
  using grammar::CompareOp;
  switch (op) {
    case CompareOp::kLt: return CompareOp::kGt;
    case CompareOp::kLte: return CompareOp::kGte;
    case CompareOp::kGte: return CompareOp::kLte;
    case CompareOp::kGt: return CompareOp::kLt;
    default: return op;
  }
}

namespace shaped {

using grammar::CompareOp;

template <CompareOp Op, class A, class B>
inline bool Ordered(const A& a, const B& b) {
  if constexpr (Op == CompareOp::kEq) return a == b;
  if constexpr (Op == CompareOp::kNe) return a != b;
  if constexpr (Op == CompareOp::kLt) return a < b;
  if constexpr (Op == CompareOp::kLte) return a <= b;
  if constexpr (Op == CompareOp::kGte) return a >= b;
  if constexpr (Op == CompareOp::kGt) return a > b;
}

// The rules, one per shape and constant kind. Read is called with the evaluation's TCtx and gives
// an int64_t (integer fields), a std::string_view (text fields) or a pcommon::Value (map entries,
// a handle with no record when the key is absent).
template <class Read>
struct IntVsInt {
  Read read;
  int64_t c;
  template <CompareOp Op>
  bool Compare(TCtx t) const { return Ordered<Op>(read(t), c); }
};
template <class Read>
struct IntVsFloat {
  Read read;
  double c;
  template <CompareOp Op>
  bool Compare(TCtx t) const { return Ordered<Op>(static_cast<double>(read(t)), c); }
};
template <class Read>
struct StrVsStr {
  Read read;
  std::string c;
  template <CompareOp Op>
  bool Compare(TCtx t) const { return Ordered<Op>(read(t), std::string_view(c)); }
};
template <class Read>
struct EntryVsStr {
  Read read;
  std::string c;
  template <CompareOp Op>
  bool Compare(TCtx t) const {
    const pcommon::Value v = read(t);
    if (v.Type() == pcommon::ValueType::Str) return Ordered<Op>(v.Str(), std::string_view(c));
    return Op == CompareOp::kNe;
  }
};
template <class Read>
struct EntryVsInt {
  Read read;
  int64_t c;
  template <CompareOp Op>
  bool Compare(TCtx t) const {
    const pcommon::Value v = read(t);
    switch (v.Type()) {
      case pcommon::ValueType::Int: return Ordered<Op>(v.Int(), c);
      case pcommon::ValueType::Double: return Ordered<Op>(v.Double(), static_cast<double>(c));
      default: return Op == CompareOp::kNe;
    }
  }
};
template <class Read>
struct EntryVsFloat {
  Read read;
  double c;
  template <CompareOp Op>
  bool Compare(TCtx t) const {
    const pcommon::Value v = read(t);
    switch (v.Type()) {
      case pcommon::ValueType::Double: return Ordered<Op>(v.Double(), c);
      case pcommon::ValueType::Int: return Ordered<Op>(static_cast<double>(v.Int()), c);
      default: return Op == CompareOp::kNe;
    }
  }
};
template <class Read>
struct EntryVsBool {
  Read read;
  bool c;
  template <CompareOp Op>
  bool Compare(TCtx t) const {
    const pcommon::Value v = read(t);
    if (v.Type() == pcommon::ValueType::Bool) return Ordered<Op>(static_cast<int>(v.Bool()), static_cast<int>(c));
    return Op == CompareOp::kNe;
  }
};

template <CompareOp Op, class Rule>
class Comparison final : public ShapedComparisonExpr {
 public:
  explicit Comparison(Rule rule) : rule_(std::move(rule)) {}
  bool Evaluate(const Context&, TCtx tctx, Error&) const override { return rule_.template Compare<Op>(tctx); }

 private:
  Rule rule_;
};

template <class Rule>
BoolExprPtr ForOp(CompareOp op, Rule rule) {
  switch (op) {
    case CompareOp::kEq: return std::make_shared<const Comparison<CompareOp::kEq, Rule>>(std::move(rule));
    case CompareOp::kNe: return std::make_shared<const Comparison<CompareOp::kNe, Rule>>(std::move(rule));
    case CompareOp::kLt: return std::make_shared<const Comparison<CompareOp::kLt, Rule>>(std::move(rule));
    case CompareOp::kLte: return std::make_shared<const Comparison<CompareOp::kLte, Rule>>(std::move(rule));
    case CompareOp::kGte: return std::make_shared<const Comparison<CompareOp::kGte, Rule>>(std::move(rule));
    case CompareOp::kGt: return std::make_shared<const Comparison<CompareOp::kGt, Rule>>(std::move(rule));
  }
  return nullptr;
}

}  // namespace shaped

// The comparisons of the three shapes with a constant c; null when c's kind has no rule.
template <class Read>
BoolExprPtr NewIntFieldComparison(Read read, const Value& c, grammar::CompareOp op) {
  if (c.kind() == ktlcommon::Kind::kInt) return shaped::ForOp(op, shaped::IntVsInt<Read>{std::move(read), c.AsInt()});
  if (c.kind() == ktlcommon::Kind::kFloat) {
    return shaped::ForOp(op, shaped::IntVsFloat<Read>{std::move(read), c.AsFloat()});
  }
  return nullptr;
}
template <class Read>
BoolExprPtr NewStringFieldComparison(Read read, const Value& c, grammar::CompareOp op) {
  if (c.kind() != ktlcommon::Kind::kString) return nullptr;
  return shaped::ForOp(op, shaped::StrVsStr<Read>{std::move(read), std::string(c.AsString())});
}
template <class Read>
BoolExprPtr NewMapEntryComparison(Read read, const Value& c, grammar::CompareOp op) {
  using ktlcommon::Kind;
  switch (c.kind()) {
    case Kind::kString: return shaped::ForOp(op, shaped::EntryVsStr<Read>{std::move(read), std::string(c.AsString())});
    case Kind::kInt: return shaped::ForOp(op, shaped::EntryVsInt<Read>{std::move(read), c.AsInt()});
    case Kind::kFloat: return shaped::ForOp(op, shaped::EntryVsFloat<Read>{std::move(read), c.AsFloat()});
    case Kind::kBool: return shaped::ForOp(op, shaped::EntryVsBool<Read>{std::move(read), c.AsBool()});
    default: return nullptr;
  }
}

}  // namespace kes::ktl::dyn
