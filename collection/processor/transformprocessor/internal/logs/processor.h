// The transform processor's log processor: the records of the configured log groups, run one
// after another on each batch, optionally on a flattened batch.
#pragma once

#include <vector>

#include "collection/pkg/ktl/contexts/ktllog/ktllog.h"
#include "collection/processor/transformprocessor/internal/common/context_statements.h"
#include "collection/processor/transformprocessor/internal/common/processor.h"
#include "core/component/telemetry.h"

namespace kes::transformprocessor::logs {

// Immutable after construction; safe for concurrent calls, each on its own batch.
class Processor {
 public:
  Processor(common::SignalProcessor<plog::Logs> records, bool flat_mode)
      : records_(std::move(records)), flat_mode_(flat_mode) {}

  // Runs the records in order on the batch, changed in place and returned; the first record error
  // is logged ("failed processing logs") and returned. In flat mode the batch is flattened first
  // (every record alone in a copy of its resource and scope) and regrouped on every way out.
  Result<plog::Logs> ProcessLogs(const kes::Context& ctx, const plog::Logs& ld) const;

  const common::SignalProcessor<plog::Logs>& records() const { return records_; }

 private:
  common::SignalProcessor<plog::Logs> records_;
  bool flat_mode_;
};

// Builds the log parser collection (log table, error mode) and parses every group in order; the
// errors of all failing groups are joined with "; ".
Result<Processor> NewProcessor(const std::vector<common::ContextStatements>& statements, const ktl::ErrorMode& error_mode,
                               bool flatten_data, common::FunctionTable<ktllog::TransformContext> functions,
                               const component::TelemetrySettings& settings);

}  // namespace kes::transformprocessor::logs
