/*
 * Turns the configured statement groups into a runnable profile processor: it builds a parser
 * collection, parses the groups with it, and returns the error of whichever step fails first.
 */
#include "collection/processor/transformprocessor/internal/profiles/processor.h"

#include <utility>

namespace kes::transformprocessor::profiles {

Result<Processor> NewProcessor(const std::vector<common::ContextStatements>& statements, const ktl::ErrorMode& error_mode,
                               common::FunctionTable<ktlprofile::TransformContext> functions,
                               const component::TelemetrySettings& settings) {
  auto pc = common::NewProfileParserCollection(
      settings, {common::WithProfileParser(std::move(functions)), common::WithProfileErrorMode(error_mode)});
  // Has to come before ParseGroups, which dereferences pc.
  if (!pc.ok()) return pc.error();
  auto records = common::ParseGroups(*pc, statements);
  if (!records.ok()) return records.error();
  // The parsed records are moved, not copied, into the processor.
  return Processor(common::SignalProcessor<pprofile::Profiles>(std::move(*records), settings.Logger));
}

}  // namespace kes::transformprocessor::profiles
