/*
 * Compiles expression texts, presents a log entry to them as named values and renders EXPR(...)
 * templates into texts for the entry's attributes or resource. Templates are split and compiled
 * once at build time, while rendering borrows an environment from the per-thread pool, runs the
 * compiled pieces against one entry and gives the environment back. Conversions from entry values
 * are made lazily and kept until the environment is reset, so each borrowed environment must be
 * returned, on the error paths too.
 */
#include "collection/pkg/tramlet/operator/helper/expr.h"

#include <cstdlib>

#include "core/base/pool.h"

namespace kes::tramlet::helper {

namespace {

// Renames only calls: in `env('A') == 'x' && env == nil` the bare name stays env, which is
// undefined and so nil.
void EnvRewrite(exprlang::Node& n) {
  if (n.kind == exprlang::NodeKind::kCall && n.name == "env") n.name = "os_env_func";
}

// Built once, on first use, and shared by later lookups; C++ makes this initialization
// thread-safe.
const exprlang::Value& OSEnvFunc() {
  static const exprlang::Value f =
      exprlang::Value::OfFunction([](std::span<const exprlang::Value> args) -> Result<exprlang::Value> {
        // A wrong argument count or a non-string argument yields an empty text, just like an unset
        // variable, so rendering goes on instead of failing.
        if (args.size() != 1 || !args[0].IsString()) return exprlang::Value::String("");
        const char* v = std::getenv(args[0].AsString().c_str());
        return exprlang::Value::String(v == nullptr ? "" : v);
      });
  return f;
}

// The hint concerns speed only: appending is cheap when keys arrive in ascending order, and
// another order gives the same map.
exprlang::Value MapToExpr(const entry::Map& m) {
  exprlang::Map out;
  for (const auto& [k, v] : m) out.emplace_hint(out.end(), k, ToExprValue(v));
  return exprlang::Value::OfMap(std::move(out));
}

using EnvPool = ThreadLocalPool<ExprEnv, 64>;

}  // namespace

Result<exprlang::Program> ExprCompile(std::string_view text) {
  return exprlang::Compile(text, {exprlang::Patch(EnvRewrite)});
}

Result<exprlang::Program> ExprCompileBool(std::string_view text) {
  return exprlang::Compile(text, {exprlang::Patch(EnvRewrite), exprlang::AsBool()});
}

// Recurses through lists and maps, so the cost grows with the whole value and the stack depth with
// its nesting.
exprlang::Value ToExprValue(const entry::Value& v) {
  using entry::Kind;
  switch (v.kind()) {
    case Kind::kNil:
      return exprlang::Value();
    case Kind::kString:
      return exprlang::Value::String(v.AsString());
    case Kind::kBool:
      return exprlang::Value::Bool(v.AsBool());
    case Kind::kBytes:
      return exprlang::Value::String(v.AsBytes());
    case Kind::kIntList: {
      exprlang::List l;
      for (int64_t i : v.AsIntList()) l.push_back(exprlang::Value::Int(i));
      return exprlang::Value::OfList(std::move(l));
    }
    case Kind::kStringList: {
      exprlang::List l;
      for (const auto& s : v.AsStringList()) l.push_back(exprlang::Value::String(s));
      return exprlang::Value::OfList(std::move(l));
    }
    case Kind::kList: {
      exprlang::List l;
      l.reserve(v.AsList().size());
      for (const auto& e : v.AsList()) l.push_back(ToExprValue(e));
      return exprlang::Value::OfList(std::move(l));
    }
    case Kind::kMap:
      return MapToExpr(v.AsMap());
    case Kind::kStringMap: {
      exprlang::Map out;
      for (const auto& [k, s] : v.AsStringMap()) out.emplace_hint(out.end(), k, exprlang::Value::String(s));
      return exprlang::Value::OfMap(std::move(out));
    }
    case Kind::kFloat32:
    case Kind::kFloat64:
      return exprlang::Value::Float(v.FloatValue());
    case Kind::kTime:
      return exprlang::Value::Int(v.AsTime().UnixNano());
    // Takes the integer kinds. A kind newly added to entry::Kind without a case of its own would
    // also land here and be read as a signed integer.
    default:
      return exprlang::Value::Int(v.SignedValue());
  }
}

// Clears the kept values as well as the flags, so an environment waiting in the pool does not hold
// on to data of its last entry.
void ExprEnv::Reset(const entry::Entry* e) {
  entry_ = e;
  have_body_ = have_attrs_ = have_resource_ = false;
  body_ = attrs_ = resource_ = exprlang::Value();
}

// Fills the mutable caches although it is const, so one environment must not be used by two
// threads at once. The function lookup comes before the null check and thus works without an
// entry.
exprlang::Value ExprEnv::Get(std::string_view name) const {
  if (name == "os_env_func") return OSEnvFunc();
  if (entry_ == nullptr) return exprlang::Value();
  if (name == "body" || name == "$") {
    // A separate flag is needed because nil is a valid converted body. Once converted, later
    // changes to the entry's body stay invisible until Reset.
    if (!have_body_) {
      body_ = ToExprValue(entry_->Body);
      have_body_ = true;
    }
    return body_;
  }
  if (name == "attributes") {
    if (!have_attrs_) {
      attrs_ = entry_->Attributes ? MapToExpr(*entry_->Attributes) : exprlang::Value::OfMap(exprlang::Map{});
      have_attrs_ = true;
    }
    return attrs_;
  }
  if (name == "resource") {
    if (!have_resource_) {
      resource_ = entry_->Resource ? MapToExpr(*entry_->Resource) : exprlang::Value::OfMap(exprlang::Map{});
      have_resource_ = true;
    }
    return resource_;
  }
  if (name == "timestamp") return exprlang::Value::Int(entry_->Timestamp.UnixNano());
  return exprlang::Value();
}

ExprEnv* GetExprEnv(const entry::Entry* e) {
  ExprEnv* env = EnvPool::Get();
  env->Reset(e);
  return env;
}

// Detaches the entry before pooling, because the entry may be released long before the environment
// is used again.
void PutExprEnv(ExprEnv* env) {
  if (env == nullptr) return;
  env->Reset(nullptr);
  EnvPool::Put(env);
}

// Splits the text into literals and compiled expressions. For `h-EXPR(body.name)`, start is 2, the
// window is `body.name)`, close_rel is 9 and close is 16; the result is the literals `h-` and an
// empty one around the expression `body.name`.
Result<ExprString> ExprStringConfig::Build() const {
  static constexpr std::string_view kStart = "EXPR(";
  const std::string_view s = text;
  ExprString out;
  size_t range_start = 0;
  while (true) {
    const size_t start = s.find(kStart, range_start);
    if (start == std::string_view::npos) break;
    const size_t next = s.find(kStart, start + kStart.size());
    const size_t search_end = next == std::string_view::npos ? s.size() : next;
    const std::string_view window = s.substr(start + kStart.size(), search_end - start - kStart.size());
    // Takes the last parenthesis before the next EXPR(, so calls such as `lower(body.name)` keep
    // their own. A literal parenthesis in that stretch is therefore swallowed too.
    const size_t close_rel = window.rfind(')');
    if (close_rel == std::string_view::npos) break;
    const size_t close = start + kStart.size() + close_rel;
    out.SubStrings.emplace_back(s.substr(range_start, start - range_start));
    auto prog = ExprCompile(s.substr(start + kStart.size(), close - start - kStart.size()));
    if (!prog.ok()) return Wrap(prog.error(), "compile embedded expression");
    out.SubExprs.push_back(std::move(prog).value());
    range_start = close + 1;
  }
  // Runs even for an empty rest, which keeps one literal more than there are expressions; Render
  // relies on that.
  out.SubStrings.emplace_back(s.substr(range_start));
  return out;
}

// Needs a template made by Build, since it reads the last literal unconditionally. A failing
// expression discards the text gathered so far.
Result<std::string> ExprString::Render(const exprlang::Environment& env) const {
  std::string out;
  exprlang::PooledMachine machine;
  for (size_t i = 0; i < SubExprs.size(); ++i) {
    out += SubStrings[i];
    auto v = SubExprs[i].Run(*machine, env);
    if (!v.ok()) return Wrap(v.error(), "render embedded expression");
    // Nothing is converted to text here: a body field holding the integer 3 is an error, and so is
    // a missing attribute, which is nil.
    if (!v.value().IsString()) {
      return Errorf("embedded expression returned non-string {}", exprlang::FormatValue(v.value()));
    }
    out += v.value().AsString();
  }
  out += SubStrings.back();
  return out;
}

namespace {

template <class C>
Error BuildTemplates(const std::map<std::string, ExprStringConfig>& in, std::map<std::string, ExprString>& out) {
  // Stops at the first failing key in map order. Templates built before it remain in out, which
  // the callers then discard.
  for (const auto& [k, cfg] : in) {
    auto s = cfg.Build();
    if (!s.ok()) return s.error();
    out.emplace(k, std::move(s).value());
  }
  return Error();
}

// Stamps in key order, so after a failure the entry keeps the keys already written. Attributes are
// converted at their first read: a later template sees earlier stamps only if nothing read
// attributes before them.
Error RenderInto(const std::map<std::string, ExprString>& templates, entry::Entry* e, bool resource) {
  if (templates.empty()) return Error();
  ExprEnv* env = GetExprEnv(e);
  Error err;
  for (const auto& [k, t] : templates) {
    auto r = t.Render(*env);
    if (!r.ok()) {
      err = r.error();
      // Leaves the loop rather than the function, so that the environment still goes back to the
      // pool.
      break;
    }
    if (resource) {
      e->AddResourceKey(k, std::move(r).value());
    } else {
      e->AddAttribute(k, std::move(r).value());
    }
  }
  PutExprEnv(env);
  return err;
}

}  // namespace

Result<Attributer> AttributerConfig::Build() const {
  Attributer a;
  if (Error err = BuildTemplates<Attributer>(Attributes, a.attributes)) return err;
  return a;
}

Result<Identifier> IdentifierConfig::Build() const {
  Identifier id;
  if (Error err = BuildTemplates<Identifier>(Resource, id.resource)) return err;
  return id;
}

Error Attributer::Attribute(entry::Entry* e) const { return RenderInto(attributes, e, false); }
Error Identifier::Identify(entry::Entry* e) const { return RenderInto(resource, e, true); }

}  // namespace kes::tramlet::helper
