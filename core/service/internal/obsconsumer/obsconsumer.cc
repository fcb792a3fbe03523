/*
 * Wraps a consumer of one signal so that a call to it is measured. The constructors share one
 * template, which checks the feature gate and has Compile prepare the logger and one attribute set
 * per outcome. A consume method measures the batch, opens a Recording on the stack, calls the next
 * consumer and passes its error through Recording::Result, which settles the outcome. The
 * Recording's destructor then adds to the counters. Nothing in a wrapper changes after
 * construction, so concurrent calls share no mutable state of its own.
 */
#include "core/service/internal/obsconsumer/obsconsumer.h"

#include <string>

#include "core/consumer/consumererror/consumererror.h"
#include "core/internal/telemetry/telemetry.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"
#include "core/service/internal/metadata/feature_gates.h"

namespace kes::service::obsconsumer {

namespace {

namespace ta = telemetry::attribute;

// The settings and the three outcome attribute sets, built once per counting consumer.
struct Compiled {
  // Either counter may be null; each use below is guarded.
  Settings set;
  ta::Set with_success_attrs;
  ta::Set with_failure_attrs;
  ta::Set with_refused_attrs;
};

// Runs the options once and prepares everything a consume call needs, so that no attribute set has
// to be built per batch. With the single option kescol.pipeline.id=logs it yields three sets of
// two attributes each: the outcome, and the pipeline id.
Compiled Compile(Settings set, const std::vector<Option>& opts) {
  Options o;
  // Options run in the order given, so the attributes keep that order.
  for (const auto& opt : opts) opt.apply(o);
  const auto& attrs = o.static_data_point_attributes;
  // Without static attributes the logger is left as the caller passed it.
  if (!attrs.empty()) set.Logger = set.Logger.With(telemetry::ToZapFields(attrs));
  // The lambda reads attrs by reference, which is sound because it is used only before o goes out
  // of scope.
  auto outcome = [&](std::string_view v) {
    std::vector<ta::KeyValue> kvs;
    kvs.reserve(attrs.size() + 1);
    kvs.push_back(ta::String(std::string(::kes::componentattribute::kComponentOutcome), std::string(v)));
    kvs.insert(kvs.end(), attrs.begin(), attrs.end());
    return ta::NewSet(std::move(kvs));
  };
  // Moving set out first does no harm to the outcome calls after it, since attrs refers to o and
  // not to set.
  return Compiled{std::move(set), outcome(OutcomeSuccess), outcome(OutcomeFailure), outcome(OutcomeRefused)};
}

enum class Outcome { kSuccess, kFailure, kRefused };

// Adds the size (when computed), then the count, with the final outcome, on every way out of the
// consume call.
class Recording {
 public:
  // Keeps references to the compiled settings and the context, so it has to be a local of the
  // consume call that owns both.
  Recording(const Compiled& c, const Context& ctx, int64_t count, bool with_size, int64_t size)
      : c_(c), ctx_(ctx), count_(count), with_size_(with_size), size_(size) {}
  // Runs after Result has returned, so outcome_ is final here. The size addition comes before the
  // item addition, and the tests rely on that order.
  ~Recording() {
    const ta::Set& attrs = outcome_ == Outcome::kSuccess   ? c_.with_success_attrs
                           : outcome_ == Outcome::kFailure ? c_.with_failure_attrs
                                                           : c_.with_refused_attrs;
    // with_size_ is true only if WantSize found a size counter, so no null check is needed here.
    if (with_size_) c_.set.SizeCounter->Add(ctx_, size_, attrs);
    if (c_.set.ItemCounter) c_.set.ItemCounter->Add(ctx_, count_, attrs);
  }
  // A copy would add the same batch to the counters a second time when destroyed.
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Classifies the next consumer's error and returns what the caller receives.
  Error Result(Error err, std::string_view debug_message) {
    // Success leaves outcome_ at its initial kSuccess and writes no log entry.
    if (!err) return err;
    // The mark tells who failed. If a sink returns a plain "boom", the wrapper in front of it
    // counts a failure and marks the error; the next wrapper up sees the mark and counts a
    // refusal.
    if (consumererror::IsDownstream(err)) {
      outcome_ = Outcome::kRefused;
    } else {
      outcome_ = Outcome::kFailure;
      // Only an unmarked error is wrapped, so one that passes through several wrappers is marked
      // once.
      err = consumererror::NewDownstream(err);
    }
    // Asking for the level first avoids building the fields when debug logging is off.
    if (c_.set.Logger.Enabled(log::Level::kDebug)) {
      c_.set.Logger.Debug(debug_message, log::Err(err), log::Int64("item count", count_));
    }
    return err;
  }

 private:
  const Compiled& c_;
  const Context& ctx_;
  int64_t count_;
  bool with_size_;
  int64_t size_;
  Outcome outcome_ = Outcome::kSuccess;
};

// Whether the size is wanted: the size counter is there and enabled for the context.
bool WantSize(const Compiled& c, const Context& ctx) { return c.set.SizeCounter && c.set.SizeCounter->Enabled(ctx); }

// The pattern of all four wrappers. Count and size are taken while the Recording is constructed,
// before the next consumer gets the batch, so nothing it does to the data can alter the numbers.
// The consume call is an argument of Result and therefore finishes before the error is classified.
class ObsTraces final : public consumer::Traces {
 public:
  ObsTraces(std::shared_ptr<consumer::Traces> next, Compiled c) : consumer_(std::move(next)), c_(std::move(c)) {}
  // The wrapper does not touch the data itself, so it reports the next consumer's capabilities as
  // its own.
  consumer::Capabilities Capabilities() const override { return consumer_->Capabilities(); }
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override {
    // Computing the encoded size costs a walk over the batch, so it is skipped and 0 passed along
    // unless the counter wants it.
    const bool with_size = WantSize(c_, ctx);
    Recording rec(c_, ctx, td.SpanCount(), with_size, with_size ? static_cast<int64_t>(td.orig()->SizeProto()) : 0);
    return rec.Result(consumer_->ConsumeTraces(ctx, td), "Traces pipeline component had an error");
  }

 private:
  std::shared_ptr<consumer::Traces> consumer_;
  Compiled c_;
};

class ObsMetrics final : public consumer::Metrics {
 public:
  ObsMetrics(std::shared_ptr<consumer::Metrics> next, Compiled c) : consumer_(std::move(next)), c_(std::move(c)) {}
  consumer::Capabilities Capabilities() const override { return consumer_->Capabilities(); }
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) override {
    const bool with_size = WantSize(c_, ctx);
    // The count is of data points, not metrics: one gauge with five points counts as 5.
    Recording rec(c_, ctx, md.DataPointCount(), with_size,
                  with_size ? static_cast<int64_t>(md.orig()->SizeProto()) : 0);
    return rec.Result(consumer_->ConsumeMetrics(ctx, md), "Metrics pipeline component had an error");
  }

 private:
  std::shared_ptr<consumer::Metrics> consumer_;
  Compiled c_;
};

class ObsLogs final : public consumer::Logs {
 public:
  ObsLogs(std::shared_ptr<consumer::Logs> next, Compiled c) : consumer_(std::move(next)), c_(std::move(c)) {}
  consumer::Capabilities Capabilities() const override { return consumer_->Capabilities(); }
  Error ConsumeLogs(const Context& ctx, const plog::Logs& ld) override {
    const bool with_size = WantSize(c_, ctx);
    Recording rec(c_, ctx, ld.LogRecordCount(), with_size,
                  with_size ? static_cast<int64_t>(ld.orig()->SizeProto()) : 0);
    return rec.Result(consumer_->ConsumeLogs(ctx, ld), "Logs pipeline component had an error");
  }

 private:
  std::shared_ptr<consumer::Logs> consumer_;
  Compiled c_;
};

class ObsProfiles final : public xconsumer::Profiles {
 public:
  ObsProfiles(std::shared_ptr<xconsumer::Profiles> next, Compiled c) : consumer_(std::move(next)), c_(std::move(c)) {}
  consumer::Capabilities Capabilities() const override { return consumer_->Capabilities(); }
  Error ConsumeProfiles(const Context& ctx, const pprofile::Profiles& pd) override {
    const bool with_size = WantSize(c_, ctx);
    // The count is of samples, not profiles.
    Recording rec(c_, ctx, pd.SampleCount(), with_size, with_size ? static_cast<int64_t>(pd.orig()->SizeProto()) : 0);
    return rec.Result(consumer_->ConsumeProfiles(ctx, pd), "Profiles pipeline component had an error");
  }

 private:
  std::shared_ptr<xconsumer::Profiles> consumer_;
  Compiled c_;
};

// Obs is named by the caller and C deduced from next. The gate is read only here, at construction:
// changing it later neither adds counting to consumers already built nor removes it from them.
template <class Obs, class C>
std::shared_ptr<C> New(std::shared_ptr<C> next, Settings set, const std::vector<Option>& opts) {
  // On this path the settings and options are simply discarded.
  if (!metadata::TelemetryNewPipelineTelemetryFeatureGate().IsEnabled()) return next;
  return std::make_shared<Obs>(std::move(next), Compile(std::move(set), opts));
}

}  // namespace

Option WithStaticDataPointAttribute(telemetry::attribute::KeyValue kv) {
  // The attribute is copied out of the closure on each call, so one Option can serve several
  // constructors.
  return Option([kv = std::move(kv)](Options& o) { o.static_data_point_attributes.push_back(kv); });
}

std::shared_ptr<consumer::Traces> NewTraces(std::shared_ptr<consumer::Traces> next, Settings set,
                                            const std::vector<Option>& opts) {
  return New<ObsTraces>(std::move(next), std::move(set), opts);
}
std::shared_ptr<consumer::Metrics> NewMetrics(std::shared_ptr<consumer::Metrics> next, Settings set,
                                              const std::vector<Option>& opts) {
  return New<ObsMetrics>(std::move(next), std::move(set), opts);
}
std::shared_ptr<consumer::Logs> NewLogs(std::shared_ptr<consumer::Logs> next, Settings set,
                                        const std::vector<Option>& opts) {
  return New<ObsLogs>(std::move(next), std::move(set), opts);
}
std::shared_ptr<xconsumer::Profiles> NewProfiles(std::shared_ptr<xconsumer::Profiles> next, Settings set,
                                                 const std::vector<Option>& opts) {
  return New<ObsProfiles>(std::move(next), std::move(set), opts);
}

}  // namespace kes::service::obsconsumer
