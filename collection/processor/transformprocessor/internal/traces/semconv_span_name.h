// set_semconv_span_name, an editor of the span context: gives a server, client, producer or
// consumer span the low-cardinality name the semantic conventions recommend for HTTP, RPC,
// database and messaging spans, from its kind and attributes, and may keep the former name in an
// attribute. The semantic-convention version is checked when the statement is parsed (1.37.0 to
// 1.40.0 inclusive) and does not change the naming.
#pragma once

#include <string>

#include "collection/pkg/ktl/contexts/ktlspan/ktlspan.h"
#include "collection/pkg/ktl/functions.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/pdata/ptrace/generated_wrappers.h"

namespace kes::transformprocessor::traces {

// The function over the span of the span transform context.
ktl::Factory<ktlspan::TransformContext> NewSetSemconvSpanNameFactory();

// The same function over any context whose span span_of returns (tests, other span records).
using SpanAccessor = ptrace::Span (*)(ktl::dyn::TCtx);
ktl::dyn::FactoryPtr NewSetSemconvSpanNameFactory(SpanAccessor span_of);

// The name the conventions give the span, or its current name when no rule yields one.
std::string SemconvSpanName(const ptrace::Span& span);

}  // namespace kes::transformprocessor::traces
