// The span processor's behaviour: for every span the skip expression leaves, the name built from
// attribute values, then parts of the name taken out into attributes, then the status set, each
// step seeing what the one before left. Built once at create and only read afterwards; any number
// of pipeline threads call one processor at once, each on data it alone holds.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collection/internal/common/regex/regex.h"
#include "collection/internal/filter/expr/expr.h"
#include "collection/pkg/ktl/contexts/ktlspan/ktlspan.h"
#include "collection/processor/spanprocessor/config.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::spanprocessor {

// One compiled to_attributes rule: the expression and the names of its groups, index 0 standing
// for the whole match and the empty text for an unnamed group.
struct ToAttributeRule {
  regex::Regexp re;
  std::vector<std::string> attrNames;
};

class SpanProcessor {
 public:
  // Checks the configuration and compiles it. Fails with "error creating \"span\" processor:
  // either \"from_attributes\" or \"to_attributes\" must be specified in \"name:\" or
  // \"setStatus\" must be specified", "error creating \"span\" processor: \"status\" must have
  // specified \"code\" as \"Ok\" or \"Error\" or \"Unset\"", "error creating \"span\" processor:
  // \"description\" can be specified only for \"code\" \"Error\"", the skip expression's error,
  // or "invalid regexp pattern <rule>".
  static Result<std::shared_ptr<const SpanProcessor>> New(const Config& cfg);

  // Edits the selected spans in place. An evaluation error of the skip expression ends the call
  // with that error; the spans edited before it stay edited.
  Result<ptrace::Traces> ProcessTraces(const Context& ctx, const ptrace::Traces& td) const;

  // The three steps on one span, in order.
  void ProcessSpan(ptrace::Span span) const;

 private:
  void ProcessFromAttributes(ptrace::Span span) const;
  void ProcessToAttributes(ptrace::Span span) const;
  void ProcessUpdateStatus(ptrace::Span span) const;

  Config config_;
  std::vector<ToAttributeRule> to_attribute_rules_;
  filter::expr::BoolExprPtr<ktlspan::TransformContext> skip_expr_;
};

}  // namespace kes::spanprocessor
