// The transformation language for one transform context K.
//
// Everything here is a thin typed wrapper over the untyped core of parser.h: the core and the
// function library are compiled once, and the wrappers only put K back at the edges so that a
// getter, statement or factory of one context cannot be used with another context's record.
//
// A context record type K names itself for messages with
//   static constexpr std::string_view kTypeName = "ktlspan.TransformContext";
// and, when it derives from log::ObjectMarshaler, is written into debug entries.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "collection/pkg/ktl/debug_encoding.h"
#include "collection/pkg/ktl/functions.h"
#include "collection/pkg/ktl/getters.h"
#include "collection/pkg/ktl/internal/ktlcommon/value_helpers.h"
#include "collection/pkg/ktl/lambda.h"
#include "collection/pkg/ktl/parser.h"
#include "collection/pkg/ktl/paths.h"
#include "collection/pkg/ktl/shaped_path.h"
#include "core/pdata/pcommon/map.h"

namespace kes::ktl {

using dyn::Arguments;
using dyn::BoolResult;
using dyn::ErrorMode;
using dyn::ExecuteResult;
using dyn::FunctionContext;
using dyn::Key;
using dyn::KeyList;
using dyn::LambdaActivation;
using dyn::LambdaExpression;
using dyn::LogicOperation;
using dyn::Optional;
using dyn::Param;
using dyn::ParamKind;
using dyn::Params;
using dyn::Path;
using dyn::TypeError;
using dyn::EnumParser;

template <class K>
dyn::TCtx Handle(K& k) {
  return static_cast<dyn::TCtx>(&k);
}
template <class K>
K& Record(dyn::TCtx t) {
  return *static_cast<K*>(t);
}

template <class K>
class Getter {
 public:
  Getter() = default;
  explicit Getter(dyn::GetterPtr g) : g_(std::move(g)) {}
  Result<Value> Get(const Context& ctx, K& k) const { return g_->Get(ctx, Handle(k)); }
  const dyn::GetterPtr& untyped() const { return g_; }

 private:
  dyn::GetterPtr g_;
};

template <class K>
class GetSetter {
 public:
  GetSetter() = default;
  explicit GetSetter(dyn::GetSetterPtr g) : g_(std::move(g)) {}
  Result<Value> Get(const Context& ctx, K& k) const { return g_->Get(ctx, Handle(k)); }
  Error Set(const Context& ctx, K& k, const Value& v) const { return g_->Set(ctx, Handle(k), v); }
  const dyn::GetSetterPtr& untyped() const { return g_; }

 private:
  dyn::GetSetterPtr g_;
};

// The getter-setter a context builds for a path from two functions of its record.
template <class K>
struct StandardGetSetter {
  std::function<Result<Value>(const Context&, K&)> Getter;
  std::function<Error(const Context&, K&, const Value&)> Setter;

  operator GetSetter<K>() const;  // NOLINT: implicit by design
};

namespace internal {
// The core's view of a StandardGetSetter<K>: one call of the context's function per Get or Set.
template <class K>
class TypedStandardGetSetter final : public dyn::GetSetter {
 public:
  explicit TypedStandardGetSetter(StandardGetSetter<K> gs) : gs_(std::move(gs)) {}
  Result<Value> Get(const Context& ctx, dyn::TCtx t) const override { return gs_.Getter(ctx, Record<K>(t)); }
  Error Set(const Context& ctx, dyn::TCtx t, const Value& v) const override {
    // The setter owns its value before it changes the telemetry the value may have been read from.
    if (v.Owned()) return gs_.Setter(ctx, Record<K>(t), v);
    return gs_.Setter(ctx, Record<K>(t), v.Own());
  }

 private:
  StandardGetSetter<K> gs_;
};
}  // namespace internal

template <class K>
StandardGetSetter<K>::operator GetSetter<K>() const {
  return GetSetter<K>(std::make_shared<const internal::TypedStandardGetSetter<K>>(*this));
}

// Paths whose read has one of the common shapes (shaped_path.h). A comparison of such a path with
// a constant has the read compiled into it: no Value, Result or error per evaluation. Get is
// built from the same read. The read must not fail and must not change the record.
//   IntPath: read(K&) gives an integer or an enumeration (kinds, codes); Get yields an int.
//   StringPath: read(K&) gives a std::string_view into the record; Get yields a borrowed text.
//   MapEntryPath: map_of(K&) gives a pcommon::Map; Get yields the value of the key's entry
//   (ktlcommon::GetValue), nil when the key is absent.
template <class K>
using PathSetter = std::function<Error(const Context&, K&, const Value&)>;

namespace internal {
enum class Shape { kInt, kString, kMapEntry };

template <class K, class Read, Shape S>
class ShapedPath final : public dyn::ShapedGetSetter {
 public:
  ShapedPath(Read read, std::string key, PathSetter<K> setter)
      : read_(std::move(read)), key_(std::move(key)), setter_(std::move(setter)) {}

  Result<Value> Get(const Context&, dyn::TCtx t) const override {
    if constexpr (S == Shape::kInt) {
      return Value::Int(static_cast<int64_t>(read_(Record<K>(t))));
    } else if constexpr (S == Shape::kString) {
      return Value::StrView(std::string_view(read_(Record<K>(t))));
    } else {
      return ktlcommon::GetValue(pcommon::Map(read_(Record<K>(t))).Get(key_).first);
    }
  }
  Error Set(const Context& ctx, dyn::TCtx t, const Value& v) const override {
    // The setter owns its value before it changes the telemetry the value may have been read from.
    if (v.Owned()) return setter_(ctx, Record<K>(t), v);
    return setter_(ctx, Record<K>(t), v.Own());
  }
  dyn::BoolExprPtr NewComparison(const Value& c, grammar::CompareOp op) const override {
    if constexpr (S == Shape::kInt) {
      return dyn::NewIntFieldComparison(
          [read = read_](dyn::TCtx t) { return static_cast<int64_t>(read(Record<K>(t))); }, c, op);
    } else if constexpr (S == Shape::kString) {
      return dyn::NewStringFieldComparison(
          [read = read_](dyn::TCtx t) { return std::string_view(read(Record<K>(t))); }, c, op);
    } else {
      return dyn::NewMapEntryComparison(
          [read = read_, key = key_](dyn::TCtx t) { return pcommon::Map(read(Record<K>(t))).Get(key).first; }, c, op);
    }
  }

 private:
  Read read_;
  std::string key_;  // kMapEntry
  PathSetter<K> setter_;
};
}  // namespace internal

template <class K, class Read>
GetSetter<K> IntPath(Read read, PathSetter<K> setter) {
  return GetSetter<K>(std::make_shared<const internal::ShapedPath<K, Read, internal::Shape::kInt>>(
      std::move(read), std::string(), std::move(setter)));
}
template <class K, class Read>
GetSetter<K> StringPath(Read read, PathSetter<K> setter) {
  return GetSetter<K>(std::make_shared<const internal::ShapedPath<K, Read, internal::Shape::kString>>(
      std::move(read), std::string(), std::move(setter)));
}
template <class K, class MapOf>
GetSetter<K> MapEntryPath(MapOf map_of, std::string key, PathSetter<K> setter) {
  return GetSetter<K>(std::make_shared<const internal::ShapedPath<K, MapOf, internal::Shape::kMapEntry>>(
      std::move(map_of), std::move(key), std::move(setter)));
}

// A typed getter of K yielding T.
template <class K, class T>
class TypedGetter {
 public:
  TypedGetter() = default;
  explicit TypedGetter(dyn::TypedGetterPtr<T> g) : g_(std::move(g)) {}
  Result<T> Get(const Context& ctx, K& k) const { return g_->Get(ctx, Handle(k)); }
  const dyn::TypedGetterPtr<T>& untyped() const { return g_; }

 private:
  dyn::TypedGetterPtr<T> g_;
};
template <class K>
using StringGetter = TypedGetter<K, std::string>;
template <class K>
using StringLikeGetter = TypedGetter<K, std::optional<std::string>>;
template <class K>
using IntGetter = TypedGetter<K, int64_t>;
template <class K>
using IntLikeGetter = TypedGetter<K, std::optional<int64_t>>;
template <class K>
using FloatGetter = TypedGetter<K, double>;
template <class K>
using FloatLikeGetter = TypedGetter<K, std::optional<double>>;
template <class K>
using BoolGetter = TypedGetter<K, bool>;
template <class K>
using BoolLikeGetter = TypedGetter<K, std::optional<bool>>;
template <class K>
using DurationGetter = TypedGetter<K, std::chrono::nanoseconds>;
template <class K>
using TimeGetter = TypedGetter<K, dyn::Time>;
template <class K>
using PMapGetter = TypedGetter<K, dyn::PMapRef>;
template <class K>
using PSliceGetter = TypedGetter<K, dyn::PSliceRef>;
template <class K>
using ByteSliceLikeGetter = TypedGetter<K, dyn::ByteSliceRef>;

template <class K>
using ExprFunc = std::function<Result<Value>(const Context&, K&)>;
template <class K>
using CreateFunctionFunc = std::function<Result<ExprFunc<K>>(const FunctionContext&, const Arguments*)>;

template <class K>
class Factory {
 public:
  Factory() = default;
  explicit Factory(dyn::FactoryPtr f) : f_(std::move(f)) {}
  const std::string& Name() const { return f_->Name(); }
  const std::shared_ptr<const Params>& CreateDefaultArguments() const { return f_->CreateDefaultArguments(); }
  const dyn::FactoryPtr& untyped() const { return f_; }

 private:
  dyn::FactoryPtr f_;
};

// A factory of K from a typed create function.
template <class K>
Factory<K> NewFactory(std::string name, std::shared_ptr<const Params> params, CreateFunctionFunc<K> create,
                      std::vector<dyn::FactoryOption> options = {}) {
  return Factory<K>(dyn::NewFactory(
      std::move(name), std::move(params),
      [create = std::move(create)](const FunctionContext& f, const Arguments* a) -> Result<dyn::ExprFunc> {
        auto fn = create(f, a);
        if (!fn.ok()) return fn.error();
        return dyn::ExprFunc([fn = std::move(*fn)](const Context& c, dyn::TCtx t) { return fn(c, Record<K>(t)); });
      },
      std::move(options)));
}
// A factory of K over a function written once for every context.
template <class K>
Factory<K> FactoryOf(dyn::FactoryPtr f) {
  return Factory<K>(std::move(f));
}

template <class K>
std::map<std::string, Factory<K>> CreateFactoryMap(const std::vector<Factory<K>>& factories) {
  std::vector<dyn::FactoryPtr> untyped;
  for (const auto& f : factories) untyped.push_back(f.untyped());
  std::map<std::string, Factory<K>> out;
  for (const auto& [name, f] : dyn::CreateFactoryMap(untyped)) out.emplace(name, Factory<K>(f));
  return out;
}

template <class K>
using PathExpressionParser = std::function<Result<GetSetter<K>>(Path&)>;

template <class K>
class Statement {
 public:
  explicit Statement(dyn::Statement s) : s_(std::move(s)) {}
  ExecuteResult Execute(const Context& ctx, K& k) const { return s_.Execute(ctx, Handle(k)); }
  const std::string& String() const { return s_.String(); }
  const dyn::Statement& untyped() const { return s_; }

 private:
  dyn::Statement s_;
};

template <class K>
class Condition {
 public:
  explicit Condition(dyn::Condition c) : c_(std::move(c)) {}
  BoolResult Eval(const Context& ctx, K& k) const { return c_.Eval(ctx, Handle(k)); }
  const std::string& String() const { return c_.String(); }
  const dyn::Condition& untyped() const { return c_; }

 private:
  dyn::Condition c_;
};

template <class K>
class ValueExpression {
 public:
  explicit ValueExpression(dyn::ValueExpression v) : v_(std::move(v)) {}
  Result<Value> Eval(const Context& ctx, K& k) const { return v_.Eval(ctx, Handle(k)); }
  const std::string& String() const { return v_.String(); }

 private:
  dyn::ValueExpression v_;
};

template <class K>
dyn::ContextMarshaler MarshalerOf() {
  if constexpr (std::is_base_of_v<log::ObjectMarshaler, K>) {
    return [](dyn::TCtx t) {
      // A view of the record: the entry is written before the call returns.
      return std::shared_ptr<const log::ObjectMarshaler>(std::shared_ptr<const void>(), &Record<K>(t));
    };
  } else {
    return nullptr;
  }
}

template <class K>
class Parser;
template <class K>
using Option = std::function<void(Parser<K>&)>;

template <class K>
class Parser {
 public:
  static Result<Parser<K>> New(const std::map<std::string, Factory<K>>& functions, PathExpressionParser<K> path_parser,
                               component::TelemetrySettings settings, const std::vector<Option<K>>& options = {}) {
    dyn::ParserSettings s;
    for (const auto& [name, f] : functions) s.functions.emplace(name, f.untyped());
    if (path_parser) {
      s.path_parser = [pp = std::move(path_parser)](Path& p) -> Result<dyn::GetSetterPtr> {
        auto gs = pp(p);
        if (!gs.ok()) return gs.error();
        return gs->untyped();
      };
    }
    s.settings = std::move(settings);
    s.context_type_name = std::string(K::kTypeName);
    s.marshaler = MarshalerOf<K>();
    Parser<K> out;
    for (const auto& o : options) o(out);
    auto p = dyn::Parser::New(std::move(s), out.core_options_);
    if (!p.ok()) return p.error();
    out.p_ = std::make_shared<const dyn::Parser>(std::move(*p));
    return out;
  }

  Result<Statement<K>> ParseStatement(std::string_view text) const { return Wrap<Statement<K>>(p_->ParseStatement(text)); }
  Result<std::vector<Statement<K>>> ParseStatements(const std::vector<std::string>& texts) const {
    return WrapAll<Statement<K>>(p_->ParseStatements(texts));
  }
  Result<Condition<K>> ParseCondition(std::string_view text) const { return Wrap<Condition<K>>(p_->ParseCondition(text)); }
  Result<std::vector<Condition<K>>> ParseConditions(const std::vector<std::string>& texts) const {
    return WrapAll<Condition<K>>(p_->ParseConditions(texts));
  }
  Result<ValueExpression<K>> ParseValueExpression(std::string_view text) const {
    return Wrap<ValueExpression<K>>(p_->ParseValueExpression(text));
  }
  Result<std::vector<ValueExpression<K>>> ParseValueExpressions(const std::vector<std::string>& texts) const {
    return WrapAll<ValueExpression<K>>(p_->ParseValueExpressions(texts));
  }
  Result<std::string> PrependContextToStatementPaths(std::string_view context, std::string_view text) const {
    return p_->PrependContextToStatementPaths(context, text);
  }
  Result<std::string> PrependContextToConditionPaths(std::string_view context, std::string_view text) const {
    return p_->PrependContextToConditionPaths(context, text);
  }
  const dyn::Parser& untyped() const { return *p_; }

  // Used by the options.
  std::vector<dyn::ParserOption> core_options_;

 private:
  template <class T, class R>
  static Result<T> Wrap(R r) {
    if (!r.ok()) return r.error();
    return T(std::move(*r));
  }
  template <class T, class R>
  static Result<std::vector<T>> WrapAll(R r) {
    if (!r.ok()) return r.error();
    std::vector<T> out;
    for (auto& e : *r) out.emplace_back(std::move(e));
    return out;
  }

  std::shared_ptr<const dyn::Parser> p_;
};

template <class K>
Option<K> WithEnumParser(EnumParser e) {
  return [e = std::move(e)](Parser<K>& p) { p.core_options_.push_back(dyn::WithEnumParser(e)); };
}
template <class K>
Option<K> WithPathContextNames(std::vector<std::string> names) {
  return [names = std::move(names)](Parser<K>& p) { p.core_options_.push_back(dyn::WithPathContextNames(names)); };
}

template <class K>
class StatementSequence {
 public:
  explicit StatementSequence(dyn::StatementSequence s) : s_(std::move(s)) {}
  Error Execute(const Context& ctx, K& k) const { return s_.Execute(ctx, Handle(k)); }
  // For a caller that runs the sequence on every item of a batch: the logger's level read once
  // (DebugEnabled) and handed to each execution.
  bool DebugEnabled() const { return s_.DebugEnabled(); }
  Error Execute(const Context& ctx, K& k, bool debug) const { return s_.Execute(ctx, Handle(k), debug); }
  const ErrorMode& error_mode() const { return s_.error_mode(); }

 private:
  dyn::StatementSequence s_;
};

struct SequenceOptions {
  ErrorMode error_mode = ErrorMode::Propagate();
  LogicOperation logic_operation = LogicOperation::Or();
};
using StatementSequenceOption = std::function<void(SequenceOptions&)>;
using ConditionSequenceOption = std::function<void(SequenceOptions&)>;
inline StatementSequenceOption WithStatementSequenceErrorMode(ErrorMode m) {
  return [m](SequenceOptions& o) { o.error_mode = m; };
}
inline ConditionSequenceOption WithConditionSequenceErrorMode(ErrorMode m) {
  return [m](SequenceOptions& o) { o.error_mode = m; };
}
inline ConditionSequenceOption WithConditionSequenceLogicOperation(LogicOperation op) {
  return [op](SequenceOptions& o) { o.logic_operation = op; };
}

// Whether statement and condition sequences exist for K: a record that declares
//   static constexpr bool kNoSequences = true;
// (the collector context) runs its statements and conditions one by one.
template <class K>
concept HasSequences = !requires { requires K::kNoSequences; };

template <class K>
  requires HasSequences<K>
StatementSequence<K> NewStatementSequence(const std::vector<Statement<K>>& statements,
                                          component::TelemetrySettings settings,
                                          const std::vector<StatementSequenceOption>& options = {}) {
  SequenceOptions o;
  for (const auto& opt : options) opt(o);
  std::vector<dyn::Statement> s;
  for (const auto& st : statements) s.push_back(st.untyped());
  return StatementSequence<K>(dyn::StatementSequence(std::move(s), std::move(settings), o.error_mode, MarshalerOf<K>()));
}

template <class K>
class ConditionSequence {
 public:
  explicit ConditionSequence(dyn::ConditionSequence s) : s_(std::move(s)) {}
  Result<bool> Eval(const Context& ctx, K& k) const { return s_.Eval(ctx, Handle(k)); }
  const ErrorMode& error_mode() const { return s_.error_mode(); }

 private:
  dyn::ConditionSequence s_;
};

template <class K>
  requires HasSequences<K>
ConditionSequence<K> NewConditionSequence(const std::vector<Condition<K>>& conditions,
                                          component::TelemetrySettings settings,
                                          const std::vector<ConditionSequenceOption>& options = {}) {
  SequenceOptions o;
  for (const auto& opt : options) opt(o);
  std::vector<dyn::Condition> c;
  for (const auto& co : conditions) c.push_back(co.untyped());
  return ConditionSequence<K>(
      dyn::ConditionSequence(std::move(c), std::move(settings), o.error_mode, o.logic_operation, MarshalerOf<K>()));
}

}  // namespace kes::ktl
