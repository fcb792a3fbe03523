/*
 * Turns include and exclude settings into condition text and builds from it a sequence whose true
 * result means skip. CreateStatement translates a side for spans, logs and resources, and
 * CreateMetricStatement does so for metrics; both write their comparisons through
 * StatementTemplates. SkipConditions then negates the include side and keeps the exclude side as
 * it is. The text is parsed after all conditions are assembled, so each inserted piece must
 * already be quoted and valid syntax. The first translation error ends the build.
 */
#include "collection/internal/filter/filterktl/bridge.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "collection/internal/filter/filterset/filterset.h"
#include "core/log/logger.h"

namespace kes::filter::filterktl {
namespace {

// One side's templates: a function of the KTL literal of the value (already quoted where the
// template wants a string), and for attributes of the key literal too.
struct StatementTemplates {
  // One flag serves a whole side, since a side has a single match type for all its members.
  bool regexp = false;

  // `<path> == <literal>` or `IsMatch(<path>, <literal>)`.
  std::string Compare(std::string_view path, std::string_view literal) const {
    // Both arguments are inserted as they are, so the caller must pass a finished literal, with
    // its quotes where it is a text.
    if (regexp) return "IsMatch(" + std::string(path) + ", " + std::string(literal) + ")";
    return std::string(path) + " == " + std::string(literal);
  }
};

// CreateStatement calls this first, so an unknown match type fails even when the side lists
// nothing to match.
Result<StatementTemplates> CreateStatementTemplates(std::string_view match_type) {
  if (match_type == filterset::kStrict) return StatementTemplates{false};
  if (match_type == filterset::kRegexp) return StatementTemplates{true};
  return filterset::NewUnrecognizedMatchTypeError(match_type);
}

// One condition per text.
std::vector<std::string> CreateBasicConditions(const StatementTemplates& t, std::string_view path,
                                               const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& s : texts) out.push_back(t.Compare(path, QuoteKTLString(s)));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// An "or" list: bare with one condition, in parentheses with more.
std::string OrPart(const std::vector<std::string>& conditions) {
  // Callers pass at least one condition, as an empty list would give "()". The parentheses keep
  // the alternatives together when the part is joined to others with "and".
  if (conditions.size() == 1) return conditions[0];
  return "(" + Join(conditions, " or ") + ")";
}

// A float as a KTL float literal: the shortest text that reads back to the same number, in
// exponent form when the decimal exponent is below -4 or 6 and above, always with a decimal point.
Result<std::string> FloatLiteral(double d) {
  // to_chars writes these as nan and inf without an exponent, and the parsing below needs one.
  if (std::isnan(d) || std::isinf(d)) {
    return NewError("float value " + std::string(std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")) +
                    " cannot be converted to KTL");
  }
  // The buffer is large enough because the fixed form is used just for exponents -4 to 5: at most
  // 17 significant digits plus a sign, a point and a few zeros.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // "-1.5e+06", "3e+00"
  const size_t e = sci.find('e');
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string out;
  // 1000000.0 is first written "1e+06", so the exponent is 6, the mantissa becomes "1.0" and the
  // result is 1.0e+06. 123456.5 has exponent 5 and takes the other branch.
  if (exponent < -4 || exponent >= 6) {
    std::string mantissa = sci.substr(0, e);
    if (mantissa.find('.') == std::string::npos) mantissa += ".0";
    std::string exp_digits = std::to_string(std::abs(exponent));
    // The exponent gets at least two digits: 7 becomes "07", while 100 stays as it is.
    if (exp_digits.size() < 2) exp_digits.insert(0, "0");
    out = mantissa + "e" + (exponent < 0 ? "-" : "+") + exp_digits;
  } else {
    res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
    out.assign(buf, res.ptr);
    // 3.0 is formatted as "3" and zero as "0"; the added ".0" keeps them from being read as
    // integers.
    if (out.find('.') == std::string::npos) out += ".0";
  }
  return out;
}

// The literal of a strict attribute value.
Result<std::string> StrictLiteral(const std::string& key, const confmap::Value& raw) {
  // CreateAttributeConditions sanitizes the value in the same way before it picks a guard, so
  // literal and guard agree on the kind.
  confmap::Value v = confmap::Sanitize(raw);
  switch (v.kind()) {
    case confmap::Value::Kind::kString:
      return QuoteKTLString(v.AsString());
    case confmap::Value::Kind::kBool:
      return std::string(v.AsBool() ? "true" : "false");
    case confmap::Value::Kind::kInt:
      // The lowest int64 has no positive counterpart to negate.
      if (v.AsInt() == std::numeric_limits<int64_t>::min()) return std::string("(-9223372036854775807 - 1)");
      return std::to_string(v.AsInt());
    case confmap::Value::Kind::kFloat: {
      auto f = FloatLiteral(v.AsFloat());
      // FloatLiteral does not know which attribute it formats, so the key is added here and the
      // first error is kept as the cause.
      if (!f.ok()) return WithCause("attribute " + QuoteKTLString(key) + ": " + f.error().Message(), f.error());
      return f;
    }
    default:
      return NewError("attribute " + QuoteKTLString(key) + ": a value of type " + std::string(confmap::TypeName(v)) +
                      " cannot be converted to KTL");
  }
}

// One condition per attribute; the key and, for regexp, the value's text as string literals.
Result<std::vector<std::string>> CreateAttributeConditions(const StatementTemplates& t, std::string_view path_prefix,
                                                           const std::vector<filterconfig::Attribute>& attributes) {
  std::vector<std::string> out;
  for (const auto& a : attributes) {
    // The key is quoted like a value, so a quote or bracket in it stays inside the string.
    std::string path = std::string(path_prefix) + "[" + QuoteKTLString(a.Key) + "]";
    if (t.regexp) {
      // Here each kind of value becomes pattern text, so the integer 5 gives the pattern "5" and
      // no kind is refused as it is for strict.
      out.push_back(t.Compare(path, QuoteKTLString(confmap::FormatValue(confmap::Sanitize(a.Value)))));
      continue;
    }
    auto literal = StrictLiteral(a.Key, a.Value);
    if (!literal.ok()) return literal.error();
    // KTL compares integers and floats by their numbers; a strict legacy value matches only a
    // value of its own type, so numbers are guarded by a type test.
    std::string guard;
    // The integer 5 under k gives IsInt(attributes["k"]) and attributes["k"] == 5. No parentheses
    // are needed, since the list is itself joined by "and".
    switch (confmap::Sanitize(a.Value).kind()) {
      case confmap::Value::Kind::kInt: guard = "IsInt(" + path + ") and "; break;
      case confmap::Value::Kind::kFloat: guard = "IsDouble(" + path + ") and "; break;
      default: break;
    }
    out.push_back(guard + t.Compare(path, *literal));
  }
  return out;
}

// MatchUndefined alone decides for an unspecified number. With Min 9 and the flag false, an
// unspecified record fails both branches, 5 fails the second and 9 passes it. The outer
// parentheses protect the "or" when the part joins an "and" chain.
std::string CreateSeverityNumberCondition(const filterconfig::LogSeverityNumberMatchProperties& p) {
  return "((severity_number == SEVERITY_NUMBER_UNSPECIFIED and " + std::string(p.MatchUndefined ? "true" : "false") +
         ") or (severity_number != SEVERITY_NUMBER_UNSPECIFIED and severity_number >= " + std::to_string(p.Min) +
         "))";
}

// Settings of the bridge's sequences: a logger that discards everything, nothing else.
component::TelemetrySettings DiscardingSettings() {
  component::TelemetrySettings s;
  s.Logger = log::NewNop();
  return s;
}

// "not (<include>)" and "<exclude>" for the present sides.
template <class Side, class Statement>
Result<std::vector<std::string>> SkipConditions(const std::optional<Side>& include, const std::optional<Side>& exclude,
                                                Statement statement) {
  // The statement function returns an error, a text or no value. No value leaves the side out,
  // while a text gives a condition even when it is empty. If both sides would fail, the include
  // error is returned.
  std::vector<std::string> out;
  if (include.has_value()) {
    auto s = statement(*include);
    if (!s.ok()) return s.error();
    // The parentheses make "not" cover the whole statement instead of its first comparison.
    if (s->has_value()) out.push_back("not (" + **s + ")");
  }
  if (exclude.has_value()) {
    auto s = statement(*exclude);
    if (!s.ok()) return s.error();
    if (s->has_value()) out.push_back(std::move(**s));
  }
  return out;
}

// The optional is always filled, so an include side with nothing configured becomes "not ()",
// which the KTL parser refuses.
Result<std::optional<std::string>> AlwaysStatement(const filterconfig::MatchProperties& mp) {
  auto s = CreateStatement(mp);
  if (!s.ok()) return s.error();
  return std::optional<std::string>(std::move(*s));
}

// Unlike the other statements, this one treats a match type that is neither expr nor regexp as
// strict. For expr the metric names are not looked at.
Result<std::optional<std::string>> CreateMetricStatement(const filterconfig::MetricMatchProperties& mp) {
  if (mp.MatchType == filterconfig::kMetricExpr) {
    if (!mp.Expressions.empty()) {
      return NewError(
          "expressions configuration cannot be converted to KTL - see the KTL filter conditions in "
          "docs/ARCHITECTURE.md for KTL configuration");
    }
    return std::optional<std::string>();
  }
  if (mp.MetricNames.empty()) return std::optional<std::string>();
  const StatementTemplates t{mp.MatchType == filterconfig::kMetricRegexp};
  return std::optional<std::string>(OrPart(CreateBasicConditions(t, "name", mp.MetricNames)));
}

}  // namespace

std::string QuoteKTLString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Result<std::string> CreateStatement(const filterconfig::MatchProperties& mp) {
  auto t = CreateStatementTemplates(mp.Config.MatchType);
  if (!t.ok()) return t.error();

  // Names and versions go into separate lists, so they are not paired: with a/1 and b/2
  // configured, name a with version 2 matches too. A library without a version is still subject to
  // the versions of the others.
  std::vector<std::string> library_names;
  std::vector<std::string> library_versions;
  for (const auto& lib : mp.Libraries) {
    library_names.push_back(t->Compare("instrumentation_scope.name", QuoteKTLString(lib.Name)));
    if (lib.Version.has_value()) {
      library_versions.push_back(t->Compare("instrumentation_scope.version", QuoteKTLString(*lib.Version)));
    }
  }
  auto attributes = CreateAttributeConditions(*t, "attributes", mp.Attributes);
  if (!attributes.ok()) return attributes.error();
  auto resources = CreateAttributeConditions(*t, "resource.attributes", mp.Resources);
  if (!resources.ok()) return resources.error();

  // The parts in template order; "or" lists in parentheses from two conditions, attribute lists
  // joined by "and" and never wrapped.
  std::vector<std::string> parts;
  // Empty lists add no part, since an empty one would leave a dangling "and" in the joined text.
  auto add_or = [&](const std::vector<std::string>& conditions) {
    if (!conditions.empty()) parts.push_back(OrPart(conditions));
  };
  auto add_and = [&](const std::vector<std::string>& conditions) {
    if (!conditions.empty()) parts.push_back(Join(conditions, " and "));
  };
  add_or(CreateBasicConditions(*t, "resource.attributes[\"service.name\"]", mp.Services));
  add_or(CreateBasicConditions(*t, "name", mp.SpanNames));
  add_or(CreateBasicConditions(*t, "kind.deprecated_string", mp.SpanKinds));
  add_or(library_names);
  add_or(library_versions);
  add_and(*attributes);
  add_and(*resources);
  add_or(CreateBasicConditions(*t, "body.string", mp.LogBodies));
  add_or(CreateBasicConditions(*t, "severity_text", mp.LogSeverityTexts));
  if (mp.LogSeverityNumber.has_value()) parts.push_back(CreateSeverityNumberCondition(*mp.LogSeverityNumber));
  return Join(parts, " and ");
}

Result<expr::BoolExprPtr<SpanContext>> NewSpanSkipExprBridge(const filterconfig::MatchConfig& mc) {
  auto conditions = SkipConditions(mc.Include, mc.Exclude, AlwaysStatement);
  if (!conditions.ok()) return conditions.error();
  // An empty condition list is passed on too, so the caller gets an expression to evaluate even
  // when neither side is set.
  return NewBoolExprForSpan(*conditions, StandardSpanFuncs(), ktl::ErrorMode::Propagate(), DiscardingSettings());
}

Result<expr::BoolExprPtr<LogContext>> NewLogSkipExprBridge(const filterconfig::MatchConfig& mc) {
  auto conditions = SkipConditions(mc.Include, mc.Exclude, [](const filterconfig::MatchProperties& mp) {
    // Validation runs before translation, so a side with span names is reported as invalid for
    // logs instead of becoming a condition on name.
    if (Error err = mp.ValidateForLogs()) return Result<std::optional<std::string>>(err);
    return AlwaysStatement(mp);
  });
  if (!conditions.ok()) return conditions.error();
  return NewBoolExprForLog(*conditions, StandardLogFuncs(), ktl::ErrorMode::Propagate(), DiscardingSettings());
}

Result<expr::BoolExprPtr<ResourceContext>> NewResourceSkipExprBridge(const filterconfig::MatchConfig& mc) {
  // The resource context reads `attributes[...]` as the resource's own attributes.
  auto conditions = SkipConditions(mc.Include, mc.Exclude, [](const filterconfig::MatchProperties& mp) {
    // The change is made on a copy, as the configuration belongs to the caller. The side's own
    // attributes are replaced by its resources, so resource k with value v gives attributes["k"]
    // == "v", and clearing Resources leaves no second condition on the same list.
    filterconfig::MatchProperties moved = mp;
    moved.Attributes = mp.Resources;
    moved.Resources.clear();
    return AlwaysStatement(moved);
  });
  if (!conditions.ok()) return conditions.error();
  return NewBoolExprForResource(*conditions, StandardResourceFuncs(), ktl::ErrorMode::Propagate(),
                                DiscardingSettings());
}

Result<expr::BoolExprPtr<MetricContext>> NewMetricSkipExprBridge(
    const std::optional<filterconfig::MetricMatchProperties>& include,
    const std::optional<filterconfig::MetricMatchProperties>& exclude) {
  auto conditions = SkipConditions(include, exclude, CreateMetricStatement);
  if (!conditions.ok()) return conditions.error();
  // A caller has to test for this null pointer before evaluating; it means that no metric is to be
  // skipped.
  if (conditions->empty()) return expr::BoolExprPtr<MetricContext>();
  return NewBoolExprForMetric(*conditions, StandardMetricFuncs(), ktl::ErrorMode::Propagate(), DiscardingSettings());
}

}  // namespace kes::filter::filterktl
