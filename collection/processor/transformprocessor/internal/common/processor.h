// The per-signal processor of the transform processor, written once for the four signals: the
// records of the configured groups, run one after another on each batch.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "collection/processor/transformprocessor/internal/common/consumers.h"
#include "collection/processor/transformprocessor/internal/common/parser_collections.h"
#include "core/base/result.h"
#include "core/log/logger.h"

namespace kes::transformprocessor::common {

// What differs by signal: the record type, how it consumes a batch and the signal's name.
template <class C, class Data, Error (C::*Consume_)(const kes::Context&, const Data&) const>
struct SignalBinding {
  using ConsumerPtr = std::shared_ptr<const C>;
  static Error Consume(const C& c, const kes::Context& ctx, const Data& d) { return (c.*Consume_)(ctx, d); }
};
template <class Data>
struct SignalOf;
template <>
struct SignalOf<ptrace::Traces> : SignalBinding<TracesConsumer, ptrace::Traces, &TracesConsumer::ConsumeTraces> {
  static constexpr std::string_view kFailure = "failed processing traces";
};
template <>
struct SignalOf<pmetric::Metrics> : SignalBinding<MetricsConsumer, pmetric::Metrics, &MetricsConsumer::ConsumeMetrics> {
  static constexpr std::string_view kFailure = "failed processing metrics";
};
template <>
struct SignalOf<plog::Logs> : SignalBinding<LogsConsumer, plog::Logs, &LogsConsumer::ConsumeLogs> {
  static constexpr std::string_view kFailure = "failed processing logs";
};
template <>
struct SignalOf<pprofile::Profiles>
    : SignalBinding<ProfilesConsumer, pprofile::Profiles, &ProfilesConsumer::ConsumeProfiles> {
  static constexpr std::string_view kFailure = "failed processing profiles";
};

// Parses every group in order with the collection; the errors of all failing groups are joined
// with "; " and then no record is returned.
template <class R>
Result<std::vector<R>> ParseGroups(const ktl::ParserCollection<R>& pc, const std::vector<ContextStatements>& groups) {
  std::vector<R> records;
  std::vector<Error> errs;
  for (const ContextStatements& group : groups) {
    auto record = ParseContextStatements(pc, group);
    if (record.ok()) {
      records.push_back(std::move(*record));
    } else {
      errs.push_back(record.error());
    }
  }
  if (!errs.empty()) return Join(errs, "; ");
  return records;
}

// Immutable after construction; safe for concurrent calls, each on its own batch.
template <class Data>
class SignalProcessor {
 public:
  using ConsumerPtr = typename SignalOf<Data>::ConsumerPtr;

  SignalProcessor(std::vector<ConsumerPtr> contexts, log::Logger logger)
      : contexts_(std::move(contexts)), logger_(std::move(logger)) {}

  // Runs the records in order on the batch, which is changed in place and returned. The first
  // record error is logged ("failed processing <signal>", field "error") and returned; the records
  // after it do not run.
  Result<Data> Process(const kes::Context& ctx, const Data& data) const {
    for (const ConsumerPtr& c : contexts_) {
      if (Error err = SignalOf<Data>::Consume(*c, ctx, data)) {
        logger_.Error(SignalOf<Data>::kFailure, log::Err(err));
        return err;
      }
    }
    return data;
  }

  const std::vector<ConsumerPtr>& contexts() const { return contexts_; }

 private:
  std::vector<ConsumerPtr> contexts_;
  log::Logger logger_;
};

}  // namespace kes::transformprocessor::common
