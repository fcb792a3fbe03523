/*
 * Builds the log processor from its statement groups and runs it over a batch. Building goes in
 * two stages, the parser collection and then the groups parsed with it, and an error in the first
 * returns before the second starts.
 */
#include "collection/processor/transformprocessor/internal/logs/processor.h"

#include <utility>

#include "collection/internal/pdatautil/logs.h"

namespace kes::transformprocessor::logs {

Result<plog::Logs> Processor::ProcessLogs(const kes::Context& ctx, const plog::Logs& ld) const {
  if (!flat_mode_) return records_.Process(ctx, ld);
  collection::pdatautil::FlattenLogs(ld.ResourceLogs());
  auto out = records_.Process(ctx, ld);
  // The result waits in out, so a failed run regroups as well; an early return on error would
  // leave the caller's batch flattened.
  collection::pdatautil::GroupByResourceLogs(ld.ResourceLogs());
  return out;
}

Result<Processor> NewProcessor(const std::vector<common::ContextStatements>& statements, const ktl::ErrorMode& error_mode,
                               bool flatten_data, common::FunctionTable<ktllog::TransformContext> functions,
                               const component::TelemetrySettings& settings) {
  auto pc = common::NewLogParserCollection(
      settings, {common::WithLogParser(std::move(functions)), common::WithLogErrorMode(error_mode)});
  if (!pc.ok()) return pc.error();
  auto records = common::ParseGroups(*pc, statements);
  if (!records.ok()) return records.error();
  return Processor(common::SignalProcessor<plog::Logs>(std::move(*records), settings.Logger), flatten_data);
}

}  // namespace kes::transformprocessor::logs
