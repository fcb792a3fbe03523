// One statement group of the transform processor's configuration (`ContextStatements`) and the
// name of its KTL context (`ContextID`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/ktl/error_mode_value.h"
#include "collection/pkg/ktl/ktl.h"
#include "collection/pkg/ktl/parsercollection/parser_collection.h"
#include "core/base/error.h"

namespace kes::transformprocessor::common {

// The name of a KTL context: "resource", "scope", "span", "spanevent", "metric", "datapoint",
// "exemplar", "log" or "profile"; empty when a group names none (its context is inferred).
class ContextID {
 public:
  ContextID() = default;
  // Lower-cases the text and accepts only the nine names ("unknown context <text>", the empty
  // text included).
  Error UnmarshalText(std::string_view text);
  std::string MarshalText() const { return value_; }
  const std::string& String() const { return value_; }
  bool empty() const { return value_.empty(); }
  friend bool operator==(const ContextID&, const ContextID&) = default;
  friend bool operator==(const ContextID& c, std::string_view s) { return c.value_ == s; }

  static ContextID Resource() { return ContextID("resource"); }
  static ContextID Scope() { return ContextID("scope"); }
  static ContextID Span() { return ContextID("span"); }
  static ContextID SpanEvent() { return ContextID("spanevent"); }
  static ContextID Metric() { return ContextID("metric"); }
  static ContextID DataPoint() { return ContextID("datapoint"); }
  static ContextID Exemplar() { return ContextID("exemplar"); }
  static ContextID Log() { return ContextID("log"); }
  static ContextID Profile() { return ContextID("profile"); }

 private:
  explicit ContextID(std::string v) : value_(std::move(v)) {}
  std::string value_;
};

// A KTL error mode as a configuration key, with its text form for print-config.
using ErrorModeValue = ktl::ErrorModeValue;

// One statement group: its context (empty: inferred), its where-conditions (joined by "or"; none:
// every item), its statements in order and its own error mode (absent: the processor's).
struct ContextStatements final : public ktl::StatementsGetter {
  ContextID Context;
  std::vector<std::string> Conditions;
  std::vector<std::string> Statements;
  std::optional<ErrorModeValue> ErrorMode;

  template <class V>
  void Visit(V& v) {
    v("context", Context);
    v("conditions", Conditions);
    v("statements", Statements);
    v("error_mode", ErrorMode);
  }

  std::vector<std::string> GetStatements() const override { return Statements; }
};

}  // namespace kes::transformprocessor::common
