/*
 * Compiles a filter expression once and evaluates it against the data points of a metric, which
 * matches as soon as one point gives true. Matching picks the point list for the metric's type,
 * then runs the program for each point with an environment that exposes the metric's name and type
 * and the current point's attributes. A result that is not a boolean becomes an error describing
 * the value and the point it came from.
 */
#include "collection/internal/filter/filterexpr/filterexpr.h"

#include <fmt/format.h>

#include <array>

#include "collection/pkg/exprlang/exprlang.h"
#include "core/base/printf.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/pcommon/slice.h"
#include "core/pdata/pmetric/enums.h"

namespace kes::filter::filterexpr {

// Held through a shared pointer to const, so the compiled program is not modified after NewMatcher
// has built it.
struct Matcher::Impl {
  exprlang::Program program;
};

namespace {

using exprlang::Value;

// The environment of one data point: the metric's name and type, and HasLabel/Label over the data
// point's attributes (which are not visible by name).
class DataPointEnv : public exprlang::Environment {
 public:
  // Name and type are kept as views, so the text behind them must outlive the environment.
  DataPointEnv(std::string_view name, std::string_view type) : name_(name), type_(type) {}
  // Must be called before each run; the one environment is reused for all points, and stale
  // attributes would answer for the wrong point.
  void SetAttributes(pcommon::Map attrs) { attrs_ = attrs; }
  pcommon::Map attributes() const { return attrs_; }

  // Other names evaluate to nil instead of failing.
  Value Get(std::string_view name) const override {
    if (name == "MetricName") return Value::String(std::string(name_));
    if (name == "MetricType") return Value::String(std::string(type_));
    return Value();
  }

  // HasLabel is true for an attribute of any type, whereas Label gives text only for string
  // attributes. With an integer attribute code = 5, HasLabel("code") is true but Label("code") is
  // the empty string, the same as for a missing key.
  Result<Value> Call(std::string_view name, std::span<const Value> args) const override {
    const bool has = name == "HasLabel";
    if (!has && name != "Label") return NewError(fmt::format("unknown function {}", name));
    if (args.size() != 1 || !args[0].IsString()) {
      return NewError(fmt::format("{} expects one string argument", name));
    }
    auto [v, ok] = attrs_.Get(args[0].AsString());
    if (has) return Value::Bool(ok);
    if (!ok || v.Type() != pcommon::ValueType::Str) return Value::String("");
    return Value::String(std::string(v.Str()));
  }

 private:
  std::string_view name_;
  std::string_view type_;
  pcommon::Map attrs_;
};

// An attribute value as an expression value, for the %v text of the attributes: Empty is nil,
// Bytes a list of their byte values.
Value FromAttribute(pcommon::Value v) {
  switch (v.Type()) {
    case pcommon::ValueType::Str: return Value::String(std::string(v.Str()));
    case pcommon::ValueType::Int: return Value::Int(v.Int());
    case pcommon::ValueType::Double: return Value::Float(v.Double());
    case pcommon::ValueType::Bool: return Value::Bool(v.Bool());
    // Containers are converted recursively, so nested maps and lists are copied in full.
    case pcommon::ValueType::Map: {
      exprlang::Map m;
      for (auto [k, e] : v.Map().All()) m.insert_or_assign(std::string(k), FromAttribute(e));
      return Value::OfMap(std::move(m));
    }
    case pcommon::ValueType::Slice: {
      exprlang::List l;
      const auto s = v.Slice();
      for (int64_t i = 0; i < s.Len(); ++i) l.push_back(FromAttribute(s.At(i)));
      return Value::OfList(std::move(l));
    }
    case pcommon::ValueType::Bytes: {
      exprlang::List l;
      const auto b = v.Bytes();
      for (int64_t i = 0; i < b.Len(); ++i) l.push_back(Value::Int(b.At(i)));
      return Value::OfList(std::move(l));
    }
    default: return Value();
  }
}

// Attributes are converted to expression values only here, on the failure path; ordinary matching
// reads them in place.
Error NonBoolean(const Value& result, std::string_view metric, pcommon::Map attrs) {
  exprlang::Map m;
  for (auto [k, e] : attrs.All()) m.insert_or_assign(std::string(k), FromAttribute(e));
  const std::string attrs_text = exprlang::FormatValue(Value::OfMap(std::move(m)));
  const std::string result_text = exprlang::FormatValue(result);
  text::FormatArg r = text::FormatArg::Nil();
  switch (result.kind()) {
    case Value::Kind::kNil: break;
    case Value::Kind::kInt: r = text::FormatArg::Int(result.AsInt()); break;
    case Value::Kind::kFloat: r = text::FormatArg::Float(result.AsFloat()); break;
    case Value::Kind::kString: r = text::FormatArg::String(result.AsString()); break;
    default: r = text::FormatArg::Other(exprlang::TypeName(result), result_text); break;
  }
  // The result is passed twice because %T and %v each consume one argument. For example, the
  // expression MetricName on a metric called m yields a string, reported with result=m and
  // metric=m.
  const std::array<text::FormatArg, 4> args = {r, r, text::FormatArg::String(metric),
                                               text::FormatArg::Other("map", attrs_text)};
  return NewError(
      text::Sprintf("filter returned non-boolean value type=%T result=%v metric=%s, attributes=%v", args));
}

// A template because each metric type has its own point list type. Points are tried in order and
// the first true ends the loop: with outcomes false, true, error the answer is true and the third
// point is not evaluated. An error or a non-boolean result met earlier ends it as well, even if a
// later point would match.
template <typename Points>
Result<bool> MatchPoints(const exprlang::Program& program, exprlang::Machine& machine, DataPointEnv& env,
                         std::string_view metric, const Points& points) {
  for (int64_t i = 0; i < points.Len(); ++i) {
    env.SetAttributes(points.At(i).Attributes());
    auto r = program.Run(machine, env);
    if (!r.ok()) return r.error();
    if (!r->IsBool()) return NonBoolean(*r, metric, env.attributes());
    if (r->AsBool()) return true;
  }
  // Also reached for a metric without points, which therefore does not match even a constant true
  // expression.
  return false;
}

}  // namespace

// A malformed expression is reported here, before any metric is seen.
Result<Matcher> NewMatcher(std::string_view expression) {
  auto program = exprlang::Compile(expression);
  if (!program.ok()) return program.error();
  return Matcher(std::make_shared<const Matcher::Impl>(Matcher::Impl{std::move(*program)}));
}

Result<bool> Matcher::MatchMetric(pmetric::Metric metric) const {
  const auto type = metric.Type();
  // A metric without a type has no point list to walk, so it is turned away before a machine is
  // taken from the pool.
  if (type == pmetric::MetricTypeEmpty) return false;
  // One machine serves all points of this call.
  exprlang::PooledMachine machine;
  DataPointEnv env(metric.Name(), pmetric::String(type));
  const auto& program = impl_->program;
  switch (type) {
    case pmetric::MetricTypeGauge: return MatchPoints(program, *machine, env, metric.Name(), metric.Gauge().DataPoints());
    case pmetric::MetricTypeSum: return MatchPoints(program, *machine, env, metric.Name(), metric.Sum().DataPoints());
    case pmetric::MetricTypeHistogram:
      return MatchPoints(program, *machine, env, metric.Name(), metric.Histogram().DataPoints());
    case pmetric::MetricTypeExponentialHistogram:
      return MatchPoints(program, *machine, env, metric.Name(), metric.ExponentialHistogram().DataPoints());
    case pmetric::MetricTypeSummary:
      return MatchPoints(program, *machine, env, metric.Name(), metric.Summary().DataPoints());
    // A type not listed above counts as no match rather than an error.
    default: return false;
  }
}

}  // namespace kes::filter::filterexpr
