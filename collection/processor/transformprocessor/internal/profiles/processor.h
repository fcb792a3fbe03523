// The transform processor's profile processor: the records of the configured profile groups, run
// one after another on each batch.
#pragma once

#include <vector>

#include "collection/pkg/ktl/contexts/ktlprofile/ktlprofile.h"
#include "collection/processor/transformprocessor/internal/common/context_statements.h"
#include "collection/processor/transformprocessor/internal/common/processor.h"
#include "core/component/telemetry.h"

namespace kes::transformprocessor::profiles {

// ProcessProfiles runs the records in order; the first record error is logged ("failed
// processing profiles") and returned.
class Processor {
 public:
  explicit Processor(common::SignalProcessor<pprofile::Profiles> records) : records_(std::move(records)) {}
  Result<pprofile::Profiles> ProcessProfiles(const kes::Context& ctx, const pprofile::Profiles& pd) const {
    return records_.Process(ctx, pd);
  }

 private:
  common::SignalProcessor<pprofile::Profiles> records_;
};

// Builds the profile parser collection (profile table, error mode) and parses every group in
// order; the errors of all failing groups are joined with "; ".
Result<Processor> NewProcessor(const std::vector<common::ContextStatements>& statements, const ktl::ErrorMode& error_mode,
                               common::FunctionTable<ktlprofile::TransformContext> functions,
                               const component::TelemetrySettings& settings);

}  // namespace kes::transformprocessor::profiles
