// The memory of the cumulative-to-delta processor: the last cumulative point of every stream, and
// the difference of each new point to it. Streams whose last point is older than the maximum
// staleness are forgotten by a sweeper thread that ticks once per staleness period.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "collection/internal/exp/metrics/shardedmap/shardedmap.h"
#include "collection/processor/cumulativetodeltaprocessor/internal/tracking/identity.h"
#include "collection/processor/cumulativetodeltaprocessor/internal/tracking/value.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/log/logger.h"

namespace kes::cumulativetodeltaprocessor::tracking {

// What to do with the first point of a stream: "auto" emits it only when its start time shows the
// stream began after the tracker was made, "keep" always emits it whole, "drop" never does.
class InitialValue {
 public:
  enum Value : int32_t { kAuto = 0, kKeep = 1, kDrop = 2 };

  constexpr InitialValue() = default;
  constexpr InitialValue(Value v) : v_(v) {}  // NOLINT: implicit like the enumerator it holds
  // Any number, for tests of values that no text decodes to.
  static constexpr InitialValue FromInt(int32_t v) { return InitialValue(static_cast<Value>(v)); }

  // "auto", "keep", "drop"; "unknown" for any other number.
  std::string_view String() const;
  // Exactly "auto", "keep" or "drop"; anything else fails with "unknown initial_value: <text>".
  Error UnmarshalText(std::string_view text);
  std::string MarshalText() const { return std::string(String()); }

  constexpr int32_t Int() const { return v_; }
  friend constexpr bool operator==(InitialValue, InitialValue) = default;

 private:
  Value v_ = kAuto;
};

struct TrackedPoint {
  MetricIdentity Identity;
  ValuePoint Value;
};

// Reasons of invalid conversions.
inline constexpr std::string_view kReasonReset = "reset";
inline constexpr std::string_view kReasonInitial = "initial";
inline constexpr std::string_view kReasonBucketMismatch = "bucket_mismatch";

struct ConvertResult {
  DeltaResult Result;
  // False: the caller drops the point, for Reason ("reset", "initial", "bucket_mismatch" or empty).
  bool Valid = false;
  std::string_view Reason;
};

// Safe for concurrent use: conversions of one stream are serialised by that stream's lock, and no
// lock is shared between streams beyond the short shard lookups of the state table.
class MetricTracker {
 public:
  // startTime is the clock's now. With a positive maxStaleness a sweeper thread runs until
  // Shutdown (or destruction), first sweeping one period after creation.
  MetricTracker(std::shared_ptr<const Clock> clock, log::Logger logger, std::chrono::nanoseconds max_staleness,
                InitialValue initial_value);
  ~MetricTracker();
  MetricTracker(const MetricTracker&) = delete;
  MetricTracker& operator=(const MetricTracker&) = delete;

  ConvertResult Convert(TrackedPoint point);
  // The number of streams held.
  int64_t Streams() const { return streams_.load(std::memory_order_relaxed); }
  // Forgets every stream whose last observed timestamp is earlier than stale_before.
  void RemoveStale(uint64_t stale_before);
  // Stops and joins the sweeper; idempotent.
  void Shutdown();

 private:
  struct State {
    std::mutex mu;
    ValuePoint prev;
  };
  using States = exp::metrics::shardedmap::ShardedMap<std::string, State, std::hash<std::string_view>>;

  ConvertResult FirstPoint(const MetricIdentity& id, const ValuePoint& v) const;
  ConvertResult Next(const MetricIdentity& id, ValuePoint& prev, ValuePoint& v) const;
  ConvertResult NextHistogram(HistogramPoint& p0, HistogramPoint& c, bool& replace) const;
  ConvertResult NextExponential(ExponentialHistogramPoint& p0, const ExponentialHistogramPoint& c,
                                bool& replace) const;

  std::shared_ptr<const Clock> clock_;
  log::Logger logger_;
  std::chrono::nanoseconds max_staleness_;
  States states_;
  std::atomic<int64_t> streams_{0};
  InitialValue initial_value_;
  uint64_t start_time_;
  std::jthread sweeper_;
};

}  // namespace kes::cumulativetodeltaprocessor::tracking
