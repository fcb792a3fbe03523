/*
 * Works in two phases. When the function is built, the literal mapping is checked in full and
 * copied into plain structs, so a malformed mapping is refused before a value is read. On each
 * evaluation the target is read and its value is tested against those structs, level by level, and
 * the first match gives the result. The compiled levels are const and shared by the returned
 * closure, so evaluations change no common state. Failures travel as error results, with a prefix
 * telling whether reading the target or mapping its value failed.
 */
#include "collection/pkg/ktl/ktlfuncs/severity.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"

namespace kes::ktl::ktlfuncs {

namespace {

// Both ends belong to the range. RangeOf does not compare them, so a min above max is kept and
// matches nothing.
struct ValueRange {
  int64_t min = 0;
  int64_t max = 0;
};

// One criterion: texts that match exactly, and an inclusive range that integers match.
struct Criteria {
  // The two fields are alternatives chosen by the kind of the value, not conditions that must hold
  // together. An empty list matches no text, and an absent range matches no integer.
  std::vector<std::string> equals;
  std::optional<ValueRange> range;
};

struct Level {
  std::string name;
  std::vector<Criteria> criteria;  // in the order written
};

using Levels = std::vector<Level>;  // in the order written

// Presence of both keys is checked before either type, so {"min": 1.0} is reported as lacking a
// max, not as having a min of the wrong type.
Result<ValueRange> RangeOf(pcommon::Value r) {
  switch (r.Type()) {
    case pcommon::ValueType::Map: {
      const pcommon::Map m = r.Map();
      auto [min, has_min] = m.Get("min");
      if (!has_min) return NewError("range must have a min value");
      auto [max, has_max] = m.Get("max");
      if (!has_max) return NewError("range must have a max value");
      if (min.Type() != pcommon::ValueType::Int) return NewError("min must be an int64");
      if (max.Type() != pcommon::ValueType::Int) return NewError("max must be an int64");
      return ValueRange{min.Int(), max.Int()};
    }
    case pcommon::ValueType::Str: {
      // The comparison is exact and case-sensitive: "4xx" becomes 400 to 499, while "4XX" is
      // refused.
      const std::string_view p = r.Str();
      if (p == "2xx") return ValueRange{200, 299};
      if (p == "3xx") return ValueRange{300, 399};
      if (p == "4xx") return ValueRange{400, 499};
      if (p == "5xx") return ValueRange{500, 599};
      return NewError("unknown range placeholder: " + std::string(p));
    }
    default: return NewError("range must be a map or a known placeholder string");
  }
}

// Both keys are optional and other keys are ignored, so an empty map gives a criterion that
// matches nothing.
Result<Criteria> NewCriteriaFromMap(pcommon::Map m) {
  Criteria c;
  if (auto [equals, ok] = m.Get("equals"); ok) {
    if (equals.Type() != pcommon::ValueType::Slice) return NewError("equals must be a list");
    for (auto [i, e] : equals.Slice().All()) {
      if (e.Type() != pcommon::ValueType::Str) return NewError("equals values must be strings");
      c.equals.emplace_back(e.Str());
    }
  }
  auto [range, has_range] = m.Get("range");
  if (!has_range) return c;
  auto r = RangeOf(range);
  if (!r.ok()) return r.error();
  c.range = *r;
  return c;
}

Result<Levels> CompileMapping(const dyn::TypedGetterPtr<dyn::PMapRef>& mapping) {
  // The criteria are compiled once, before there is a context to evaluate a getter in, so only a
  // literal will do.
  auto literal = dyn::GetLiteralValue(mapping);
  if (!literal) return NewError("severity mapping must be a literal PMap");
  Levels levels;
  for (auto [name, criteria] : literal->Map().All()) {
    if (criteria.Type() != pcommon::ValueType::Slice) return NewError("severity mapping criteria must be []any");
    // A level with an empty list is still kept; it has no criterion to test and can't be chosen.
    Level level{std::string(name), {}};
    for (auto [i, item] : criteria.Slice().All()) {
      if (item.Type() != pcommon::ValueType::Map) {
        return NewError("severity mapping criteria items must be map[string]any");
      }
      auto c = NewCriteriaFromMap(item.Map());
      if (!c.ok()) return WithCause("invalid severity mapping criteria: " + c.error().Message(), c.error());
      level.criteria.push_back(std::move(*c));
    }
    levels.push_back(std::move(level));
  }
  return levels;
}

// Whether the criterion matches: texts by equals, integers by the range; other kinds fail.
Result<bool> Matches(const Criteria& c, const Value& v) {
  // A double is not converted for the comparison: 503.0 gives an error even when a range covers
  // 503.
  switch (v.kind()) {
    case Kind::kString:
      for (const auto& e : c.equals) {
        if (e == v.AsString()) return true;
      }
      return false;
    case Kind::kInt: return c.range.has_value() && c.range->min <= v.AsInt() && v.AsInt() <= c.range->max;
    default: return NewError("unsupported value type: " + ktlcommon::TypeName(v));
  }
}

// An error from Matches ends the search at once, so later criteria are not tried. The kind of the
// value is only looked at inside Matches; with no criteria at all, even a double reaches the "no
// matching" error below.
Result<Value> EvaluateSeverity(const Levels& levels, const Value& v) {
  for (const Level& level : levels) {
    for (const Criteria& c : level.criteria) {
      auto m = Matches(c, v);
      if (!m.ok()) {
        return WithCause("could not evaluate log level of value '" + ktlcommon::FormatValue(v) + "': " +
                             m.error().Message(),
                         m.error());
      }
      if (*m) return Value::Str(level.name);
    }
  }
  return NewError("no matching log level found for value '" + ktlcommon::FormatValue(v) + "'");
}

}  // namespace

dyn::FactoryPtr NewParseSeverityFactory() {
  return NewStandardFactory(
      "ParseSeverity", {Param{"Target", ParamKind::kGetter}, Param{"Mapping", ParamKind::kPMapGetter}},
      "ParseSeverityFactory args must be of type *ParseSeverityArguments[K",
      [](const dyn::FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        // Indexes follow the parameter list above: 0 is the target, 1 the mapping.
        auto levels = CompileMapping(a.Get<dyn::TypedGetterPtr<dyn::PMapRef>>(1));
        if (!levels.ok()) return levels.error();
        // The shared pointer lets copies of the closure use one compiled table instead of
        // duplicating it.
        return ExprFunc([target = a.Get<GetterPtr>(0), levels = std::make_shared<const Levels>(std::move(*levels))](
                            const Context& ctx, TCtx t) -> Result<Value> {
          auto v = target->Get(ctx, t);
          if (!v.ok()) return WithCause("could not get log level: " + v.error().Message(), v.error());
          auto level = EvaluateSeverity(*levels, *v);
          if (!level.ok()) return Wrap(level.error(), "could not map log level");
          return level;
        });
      });
}

std::vector<dyn::FactoryPtr> SeverityConverters() { return {NewParseSeverityFactory()}; }

}  // namespace kes::ktl::ktlfuncs
