// The routing connector's configuration:
//   error_mode          "ignore", "silent" or "propagate" (any letter case): what a statement error
//                       does while a batch is routed; only "propagate" stops the call. Default
//                       "ignore" while connector.routing.defaultErrorModeIgnore is on, else
//                       "propagate".
//   default_pipelines   pipeline IDs that receive what no row moved away (none: dropped)
//   table               the rows, evaluated in order:
//     context           "", resource, span, metric, datapoint, log, kescol or request
//     statement         one KTL statement (its where clause decides the match)
//     condition         a KTL condition, or in context request a request condition
//     action            move (default) or copy
//     pipelines         the pipelines that receive what the row matches
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/ktl/error_mode_value.h"
#include "core/base/error.h"
#include "core/pipeline/pipeline.h"

namespace kes::routingconnector {

// "move" or "copy", exactly; empty means move.
class Action {
 public:
  Action() = default;
  static Action Move() { return Action("move"); }
  static Action Copy() { return Action("copy"); }
  // "invalid Action string: <text>" for anything else.
  Error UnmarshalText(std::string_view text);
  std::string MarshalText() const { return value_; }
  const std::string& String() const { return value_; }
  bool IsCopy() const { return value_ == "copy"; }
  friend bool operator==(const Action&, const Action&) = default;

 private:
  explicit Action(std::string v) : value_(std::move(v)) {}
  std::string value_;
};

using ktl::ErrorModeValue;

struct RoutingTableItem {
  std::string Context;
  std::string Statement;
  std::string Condition;
  routingconnector::Action Action;
  std::vector<pipeline::ID> Pipelines;

  template <class V>
  void Visit(V& v) {
    v("context", Context);
    v("statement", Statement);
    v("condition", Condition);
    v("action", Action);
    v("pipelines", Pipelines);
  }
};

struct Config {
  ErrorModeValue ErrorMode;
  std::vector<pipeline::ID> DefaultPipelines;
  std::vector<RoutingTableItem> Table;

  template <class V>
  void Visit(V& v) {
    v("error_mode", ErrorMode);
    v("default_pipelines", DefaultPipelines);
    v("table", Table);
  }

  // The first problem of the table, in row order; see config.cc for the texts.
  Error Validate() const;
};

}  // namespace kes::routingconnector
