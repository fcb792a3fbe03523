// The one form of every standard function's factory.
//
// A family writes, per function, `dyn::FactoryPtr New<Stem>Factory()` over NewStandardFactory: the
// KTL name, the declared parameters in order (the function's arguments record), the text that
// refuses any other record, and a create function. The create function validates what is known
// when the statement is parsed (literal arguments, lambda arities, patterns) and returns the body,
// an untyped dyn::ExprFunc: it is compiled once and serves every transform context, which the
// tables of registry.h hand out as ktl::Factory<K>.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "collection/pkg/ktl/functions.h"

namespace kes::ktl::ktlfuncs {

// The core's names every family uses.
using dyn::Arguments;
using dyn::ExprFunc;
using dyn::GetterPtr;
using dyn::Param;
using dyn::ParamKind;
using dyn::TCtx;
using dyn::Value;
using ktlcommon::Kind;
using StringGetterPtr = dyn::TypedGetterPtr<std::string>;

using StandardCreateFunction =
    std::function<Result<dyn::ExprFunc>(const dyn::FunctionContext& fctx, const dyn::Arguments& args)>;

// A factory named name whose default arguments record has the given parameters. Its create
// function fails with record_error ("SortFactory args must be of type *SortArguments[K]") unless
// it receives a record of exactly these parameters (same names, kinds and optionality, in
// order); then it runs create.
dyn::FactoryPtr NewStandardFactory(std::string name, dyn::Params params, std::string record_error,
                                   StandardCreateFunction create);

// A converter of one string target ("Target", a StringGetter) whose body makes the value from the
// target's text; a getter failure is returned unchanged.
using TextBody = Result<dyn::Value> (*)(std::string_view);
dyn::FactoryPtr NewTextFactory(std::string name, std::string record_error, TextBody body);

}  // namespace kes::ktl::ktlfuncs
