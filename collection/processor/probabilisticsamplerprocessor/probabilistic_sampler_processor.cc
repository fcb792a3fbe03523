/*
 * Decides for each span or log record whether it stays, and removes the others from the batch in
 * place. FilterInPlace walks resources, scopes and items and asks Keep about an item; Keep obtains
 * the item's randomness from the sampler and passes it to ShouldSample, which the two signals
 * share. There the threshold comes from the sampler or, on an error, from the fail_closed setting,
 * and a priority attribute may then replace it. The decision is written back to a kept item and
 * counted.
 */
#include "collection/processor/probabilisticsamplerprocessor/probabilistic_sampler_processor.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "collection/pkg/sampling/sampling_errors.h"
#include "core/processor/processorhelper/processorhelper.h"

namespace kes::probabilisticsamplerprocessor {

namespace {

namespace sp = sampling;

constexpr std::string_view kSpanPriorityAttribute = "sampling.priority";

std::string_view PolicyName(RandomnessKind kind, std::string_view hashed_attribute) {
  // There is no default label, so a compiler can warn when a new kind is not handled. For
  // attribute hashing the result is the caller's own view and is valid only as long as that text.
  switch (kind) {
    case RandomnessKind::kTraceIDHashing:
      return "trace_id_hash";
    case RandomnessKind::kAttributeHashing:
      return hashed_attribute;
    case RandomnessKind::kTraceIDW3CSpec:
      return "trace_id_w3c";
    case RandomnessKind::kSamplingRandomness:
      return "sampling_randomness";
    case RandomnessKind::kSamplingPriority:
      return "sampling_priority";
    case RandomnessKind::kMissing:
      break;
  }
  return "missing_randomness";
}

// The incoming-threshold check: no randomness, or a randomness below the incoming threshold (the
// item should not have been kept upstream; the threshold is then cleared).
template <class Carrier>
Error ConsistencyCheck(const ItemRandomness& r, std::optional<Carrier>& carrier) {
  if (r.kind() == RandomnessKind::kMissing) return ErrNoRandomness();
  // Without a carrier, or with one that has no threshold, there is nothing to compare and the item
  // passes.
  if (carrier) {
    if (auto t = carrier->Threshold(); t && !t->ShouldSample(r.randomness())) {
      carrier->ClearThreshold();
      return ErrInconsistentThreshold();
    }
  }
  return Error();
}

void LogItemError(const log::Logger& logger, std::string_view description, const Error& err, bool expected) {
  if (expected) {
    logger.Debug(description, log::Err(err));
  } else {
    logger.Info(description, log::Err(err));
  }
}

// The decision of one span or log record. priority(randomness, threshold) may change both.
template <class Carrier, class Priority>
bool ShouldSample(const SamplerSettings& s, const DecisionCounter& counter, const Context& ctx,
                  std::string_view description, SamplerInput<Carrier> in, Priority priority) {
  // An error from reading the item wins over the consistency check, which then does not run.
  Error err = std::move(in.error);
  if (!err) err = ConsistencyCheck(in.randomness, in.carrier);
  sp::Threshold threshold;
  if (err) {
    LogItemError(s.logger, description, err, IsSamplerError(err));
    // A faulty item still goes through the steps below, so a priority can override this choice:
    // with fail_closed set, a faulty span whose priority is 1 is kept.
    threshold = s.fail_closed ? sp::SampleNoneThreshold : sp::SampleAllThreshold;
  } else {
    threshold = s.sampler->Decide(in.carrier ? in.carrier->Threshold() : std::nullopt);
  }
  // A copy, so that the priority can change the randomness without touching the input.
  ItemRandomness randomness = in.randomness;
  priority(randomness, threshold);
  const bool sampled = threshold.ShouldSample(randomness.randomness());
  if (sampled && in.carrier) {
    // A failed update is only logged; the item stays, because the decision has already been made.
    if (Error update = in.carrier->UpdateThreshold(threshold)) {
      LogItemError(s.logger, description, update, update == sp::ErrCannotRaiseProbability());
    }
    // Runs even when the update failed, so that earlier changes to the carrier, such as a cleared
    // threshold, also reach the item.
    in.carrier->Reserialize();
  }
  // Counts the kind after the priority step, so an item decided by its priority appears under the
  // policy sampling_priority.
  counter.Add(ctx, randomness.kind(), sampled);
  return sampled;
}

// Removes the items keep refuses, then scopes and resources left empty; false when nothing is left.
template <class Resources, class ScopesOf, class ItemsOf, class Keep>
bool FilterInPlace(const Resources& resources, ScopesOf scopes_of, ItemsOf items_of, Keep keep) {
  // Works from the inside out: a scope is judged after its items were filtered, and a resource
  // after its scopes. Scopes and resources that arrived empty are removed too.
  resources.RemoveIf([&](const auto& resource) {
    auto scopes = scopes_of(resource);
    scopes.RemoveIf([&](const auto& scope) {
      auto items = items_of(scope);
      items.RemoveIf([&](const auto& item) { return !keep(item); });
      return items.Len() == 0;
    });
    return scopes.Len() == 0;
  });
  return resources.Len() > 0;
}

// A string as a 64-bit float (an optional leading "+"); none when it does not parse whole.
std::optional<double> ParseFloat(std::string_view s) {
  // std::from_chars does not accept a leading plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // Trailing text such as in "1x" and values out of range such as "1e999" both give none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

// The span's "sampling.priority": 0 drops (SampleNoneThreshold), a positive value keeps
// (SampleAllThreshold), anything else (negative, NaN, unparsable, another type) has no say.
std::optional<sp::Threshold> SpanPriorityThreshold(const ptrace::Span& span) {
  const pcommon::Map attrs = span.Attributes();
  if (attrs.Len() == 0) return std::nullopt;
  auto [v, ok] = attrs.Get(kSpanPriorityAttribute);
  if (!ok) return std::nullopt;
  std::optional<double> priority;
  switch (v.Type()) {
    case pcommon::ValueType::Int:
      priority = static_cast<double>(v.Int());
      break;
    case pcommon::ValueType::Double:
      priority = v.Double();
      break;
    case pcommon::ValueType::Str:
      priority = ParseFloat(v.Str());
      break;
    default:
      break;
  }
  if (!priority || std::isnan(*priority)) return std::nullopt;
  // The size of a positive priority does not matter: 0.5 keeps the span just as 1 does, and is not
  // read as a rate.
  if (*priority == 0) return sp::SampleNoneThreshold;
  if (*priority > 0) return sp::SampleAllThreshold;
  return std::nullopt;
}

}  // namespace

DecisionCounter::DecisionCounter(std::shared_ptr<telemetry::Int64Counter> counter, std::string_view hashed_attribute)
    : counter_(std::move(counter)) {
  // Builds the attribute sets once so that counting an item does not allocate them. A kind with
  // value k occupies slots 2k (not sampled) and 2k + 1 (sampled), so kind 1 uses 2 and 3. Add
  // relies on the same layout and on the kinds being numbered from 0 without gaps.
  for (int k = 0; k < kRandomnessKinds; ++k) {
    const std::string policy(PolicyName(static_cast<RandomnessKind>(k), hashed_attribute));
    for (int sampled = 0; sampled < 2; ++sampled) {
      sets_[static_cast<size_t>(2 * k + sampled)] =
          telemetry::attribute::NewSet({telemetry::attribute::String("policy", policy),
                                        telemetry::attribute::String("sampled", sampled ? "true" : "false")});
    }
  }
}

void DecisionCounter::Add(const Context& ctx, RandomnessKind kind, bool sampled) const {
  // With a null counter, decisions are simply not counted.
  if (counter_) counter_->Add(ctx, 1, sets_[2 * static_cast<size_t>(kind) + (sampled ? 1 : 0)]);
}

// The counter is built from settings_, not from the parameter, which has been moved from by then.
// This requires settings_ to be declared before counter_ in the class.
TracesProcessor::TracesProcessor(SamplerSettings settings)
    : settings_(std::move(settings)),
      counter_(settings_.telemetry->ProcessorProbabilisticSamplerCountTracesSampled,
               settings_.sampler->HashedAttribute()) {}

bool TracesProcessor::Keep(const Context& ctx, const ptrace::Span& span) const {
  return ShouldSample(settings_, counter_, ctx, "traces sampler", settings_.sampler->RandomnessFromSpan(span),
                      [&span](ItemRandomness& randomness, sp::Threshold& threshold) {
                        if (auto t = SpanPriorityThreshold(span)) {
                          threshold = *t;
                          randomness = randomness.AsSamplingPriority();
                        }
                      });
}

Result<ptrace::Traces> TracesProcessor::ProcessTraces(const Context& ctx, const ptrace::Traces& td) const {
  const bool any = FilterInPlace(
      td.ResourceSpans(), [](const ptrace::ResourceSpans& rs) { return rs.ScopeSpans(); },
      [](const ptrace::ScopeSpans& ss) { return ss.Spans(); },
      [&](const ptrace::Span& span) { return Keep(ctx, span); });
  // An emptied batch is reported with this special error, so the next consumer is not called with
  // nothing.
  if (!any) return processorhelper::ErrSkipRestOfPipeline();
  return td;
}

LogsProcessor::LogsProcessor(SamplerSettings settings, std::string sampling_priority)
    : settings_(std::move(settings)),
      counter_(settings_.telemetry->ProcessorProbabilisticSamplerCountLogsSampled,
               settings_.sampler->HashedAttribute()),
      sampling_priority_(std::move(sampling_priority)) {}

bool LogsProcessor::Keep(const Context& ctx, const plog::LogRecord& record) const {
  return ShouldSample(settings_, counter_, ctx, "logs sampler", settings_.sampler->RandomnessFromLogRecord(record),
                      [&](ItemRandomness& randomness, sp::Threshold& threshold) {
                        if (sampling_priority_.empty()) return;
                        auto [v, ok] = record.Attributes().Get(sampling_priority_);
                        // The attribute is a percentage: an integer 25 gives 0.25 and a double
                        // 12.5 gives 0.125. Other types, strings included, leave the 0.
                        double probability = 0;
                        if (ok && v.Type() == pcommon::ValueType::Int) probability = static_cast<double>(v.Int()) / 100;
                        if (ok && v.Type() == pcommon::ValueType::Double) probability = v.Double() / 100;
                        // A missing attribute, an unusable type and an explicit 0 all end here and
                        // leave the sampler's decision in force. That differs from spans, where a
                        // priority of 0 drops.
                        if (probability == 0) return;
                        auto t = sp::ProbabilityToThresholdWithPrecision(probability, settings_.precision);
                        // A probability that cannot be converted also leaves threshold and
                        // randomness as they were.
                        if (!t.ok()) return;
                        threshold = *t;
                        randomness = randomness.AsSamplingPriority();
                      });
}

Result<plog::Logs> LogsProcessor::ProcessLogs(const Context& ctx, const plog::Logs& ld) const {
  const bool any = FilterInPlace(
      ld.ResourceLogs(), [](const plog::ResourceLogs& rl) { return rl.ScopeLogs(); },
      [](const plog::ScopeLogs& sl) { return sl.LogRecords(); },
      [&](const plog::LogRecord& record) { return Keep(ctx, record); });
  if (!any) return processorhelper::ErrSkipRestOfPipeline();
  // The handle that came in is returned, since the filtering changed its records in place.
  return ld;
}

}  // namespace kes::probabilisticsamplerprocessor
