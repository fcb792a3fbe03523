// The configuration of the transform processor (type "transform"):
//   error_mode          "ignore" (default), "silent" or "propagate": the mode of every group that
//                       sets none
//   trace_statements    groups over the contexts resource, scope, span, spanevent
//   metric_statements   groups over resource, scope, metric, datapoint, exemplar
//   log_statements      groups over resource, scope, log
//   profile_statements  groups over resource, scope, profile
//   flatten_data        logs only: every record gets its own resource and scope while the groups
//                       run (needs the gate transform.flatten.logs)
// A statement list holds either groups (maps with context, conditions, statements, error_mode) or
// plain statement texts, which together become one group with only statements set.
#pragma once

#include <vector>

#include "collection/processor/transformprocessor/functions.h"
#include "collection/processor/transformprocessor/internal/common/context_statements.h"
#include "core/base/error.h"
#include "core/confmap/confmap.h"

namespace kes::transformprocessor {

struct Config {
  common::ErrorModeValue ErrorMode{ktl::ErrorMode::Ignore()};
  std::vector<common::ContextStatements> TraceStatements;
  std::vector<common::ContextStatements> MetricStatements;
  std::vector<common::ContextStatements> LogStatements;
  std::vector<common::ContextStatements> ProfileStatements;
  bool FlattenData = false;

  // Not keys: the factory's tables, which validation parses the statements with.
  FunctionTable<ktldatapoint::TransformContext> data_point_functions;
  FunctionTable<ktlexemplar::TransformContext> exemplar_functions;
  FunctionTable<ktllog::TransformContext> log_functions;
  FunctionTable<ktlmetric::TransformContext> metric_functions;
  FunctionTable<ktlspanevent::TransformContext> span_event_functions;
  FunctionTable<ktlspan::TransformContext> span_functions;
  FunctionTable<ktlprofile::TransformContext> profile_functions;

  template <class V>
  void Visit(V& v) {
    v("error_mode", ErrorMode);
    v("trace_statements", TraceStatements);
    v("metric_statements", MetricStatements);
    v("log_statements", LogStatements);
    v("profile_statements", ProfileStatements);
    v("flatten_data", FlattenData);
  }

  // Rewrites a statement list of plain texts into one group, then decodes the section. Fails on
  // a statement key that is not a list ("'<key>' expected an array, got <type>"), a null item
  // ("invalid <key> item: empty statement list items are not supported") and texts mixed with
  // groups in one list ("configuring multiple configuration styles is not supported, please use
  // only Basic configuration or only Advanced configuration"). The keys are examined in the
  // order trace, metric, log, profile.
  Error Unmarshal(confmap::Conf& conf);
  // Parses every group against the tables (nothing is logged) and joins every failure with "; ",
  // trace groups first, then metric, log and profile groups, then the flatten_data check.
  Error Validate() const;
};

}  // namespace kes::transformprocessor
