/*
 * Turns instrument calls into aggregated metrics and hands them to readers. A provider owns one
 * shared State; a meter adds instruments to it, and Resolve gives a new instrument its
 * aggregators, one list per reader, as the views and the reader direct. Counters, histograms and
 * gauges push measurements straight into those aggregators, while observable instruments are
 * filled by callbacks that run when a reader collects. A collection copies what it needs under the
 * State's mutex, releases it, runs the callbacks and then reads the aggregators. Meters, pipelines
 * and registration handles hold the State weakly, so they outlive it harmlessly and do not keep it
 * alive.
 */
#include "core/internal/telemetrysdk/sdkmetric/provider.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <string>

#include "core/base/text.h"
#include "core/internal/telemetrysdk/sdkmetric/aggregator.h"

namespace kes::sdkmetric {

namespace {

namespace attribute = telemetry::attribute;
using internal::AggregatorBase;
using internal::Aggregator;
using internal::StreamDescriptor;

// Wall-clock time as nanoseconds since the Unix epoch. It can jump when the system clock is set,
// so it suits timestamps and not the measuring of durations.
uint64_t NowNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bool IsObservable(InstrumentKind k) {
  return k == InstrumentKind::kObservableCounter || k == InstrumentKind::kObservableUpDownCounter ||
         k == InstrumentKind::kObservableGauge;
}

// Tells whether a stream of kind k may use aggregation a. Sums of gauges are refused, and so are
// histograms of observable instruments. Everything else passes, including a sum over a histogram
// instrument or buckets over a counter. Resolve creates no stream for a refused pair.
bool Compatible(InstrumentKind k, Aggregation::Kind a) {
  switch (a) {
    case Aggregation::Kind::kSum:
      return k != InstrumentKind::kGauge && k != InstrumentKind::kObservableGauge;
    case Aggregation::Kind::kExplicitBucketHistogram:
    case Aggregation::Kind::kBase2ExponentialBucketHistogram:
      return !IsObservable(k);
    default:
      return true;
  }
}

// The asynchronous side of an instrument: its aggregators in every pipeline.
class ObservableBase {
 public:
  // Being virtual, it also makes the type polymorphic, which the dynamic casts from API interfaces
  // to this base rely on.
  virtual ~ObservableBase() = default;
  // Address of the State that created the instrument. It is compared and not dereferenced, so that
  // one provider rejects the instruments of another.
  const void* owner = nullptr;
};

// Keeps the aggregators separated by pipeline, because each reader's collection runs the callbacks
// on its own and their values must reach that reader alone.
template <class N>
class ObservableAggs : public ObservableBase {
 public:
  // The outer index is the reader's position in State::readers; the inner list has one aggregator
  // per stream that the instrument feeds there. An empty inner list means that this reader keeps
  // nothing of it.
  std::vector<std::vector<std::shared_ptr<Aggregator<N>>>> per_pipeline;
  void Observe(size_t pipeline, N v, const attribute::Set& attrs) const {
    if (pipeline >= per_pipeline.size()) return;
    for (const auto& a : per_pipeline[pipeline]) a->Measure(v, attrs);
  }
};

// Joins the public interface and the aggregators in one object. Callers hold only the interface,
// and the provider gets back to ObservableBase or ObservableAggs by a dynamic cast across the two
// bases.
template <class Iface, class N>
class ObservableInstrument final : public Iface, public ObservableAggs<N> {};

// Synchronous counter or up-down counter. The list is fixed at construction and holds the
// aggregators of all readers, so one Add feeds each of them without taking the provider's mutex.
// The shared pointers keep the aggregators usable after the provider is gone.
template <class Iface, class N>
class AddInstrument final : public Iface {
 public:
  AddInstrument(std::vector<std::shared_ptr<Aggregator<N>>> aggs, bool monotonic)
      : aggs_(std::move(aggs)), monotonic_(monotonic) {}
  void Add(const Context&, N v, const attribute::Set& attrs) override {
    // A counter only grows; a negative increment is a caller's mistake and is not recorded.
    if (monotonic_ && v < 0) return;
    for (const auto& a : aggs_) a->Measure(v, attrs);
  }
  // False when there are no readers or when no reader kept a stream for this instrument, so
  // callers can skip the work of preparing a measurement.
  bool Enabled(const Context&) const override { return !aggs_.empty(); }

 private:
  const std::vector<std::shared_ptr<Aggregator<N>>> aggs_;
  const bool monotonic_;
};

// Synchronous histogram or gauge. It fans out like AddInstrument but passes negative values on,
// since a recorded value is not an increment.
template <class Iface, class N>
class RecordInstrument final : public Iface {
 public:
  explicit RecordInstrument(std::vector<std::shared_ptr<Aggregator<N>>> aggs) : aggs_(std::move(aggs)) {}
  void Record(const Context&, N v, const attribute::Set& attrs) override {
    for (const auto& a : aggs_) a->Measure(v, attrs);
  }
  bool Enabled(const Context&) const override { return !aggs_.empty(); }

 private:
  const std::vector<std::shared_ptr<Aggregator<N>>> aggs_;
};

// Hands a callback given at instrument creation a way to report values into one pipeline. It is
// specialized because the integer and floating-point observer interfaces are separate types.
template <class N>
class InstrumentObserver;

template <>
class InstrumentObserver<int64_t> final : public telemetry::Int64Observer {
 public:
  InstrumentObserver(const ObservableAggs<int64_t>* inst, size_t pipeline) : inst_(inst), pipeline_(pipeline) {}
  void Observe(int64_t v, const attribute::Set& attrs) override { inst_->Observe(pipeline_, v, attrs); }

 private:
  // Not owned. Produce keeps the instrument alive through its copied callback list for as long as
  // the observer exists.
  const ObservableAggs<int64_t>* inst_;
  size_t pipeline_;
};

template <>
class InstrumentObserver<double> final : public telemetry::Float64Observer {
 public:
  InstrumentObserver(const ObservableAggs<double>* inst, size_t pipeline) : inst_(inst), pipeline_(pipeline) {}
  void Observe(double v, const attribute::Set& attrs) override { inst_->Observe(pipeline_, v, attrs); }

 private:
  const ObservableAggs<double>* inst_;
  size_t pipeline_;
};

// Folds only A to Z and leaves other bytes, such as those of UTF-8 sequences, as they are. The
// result does not depend on the locale, so identities built from it are stable.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Spells out the settings that make two aggregations differ, for use in a stream's identity. An
// exponential histogram with min and max, size 160 and scale 20 gives the kind's number followed
// by "m160,20". Kinds without settings here are identified by their number alone.
std::string AggregationID(const Aggregation& a) {
  std::string id = std::to_string(static_cast<int>(a.kind));
  if (a.kind == Aggregation::Kind::kExplicitBucketHistogram) {
    id += a.record_min_max ? "m" : "n";
    // An absent boundary list is written out as the default bounds, just as NewAggregator later
    // uses them, so it matches a stream that names the same bounds explicitly.
    for (double b : a.boundaries ? *a.boundaries : DefaultHistogramBoundaries()) id += "," + text::FormatFloatG(b);
  } else if (a.kind == Aggregation::Kind::kBase2ExponentialBucketHistogram) {
    id += (a.record_min_max ? "m" : "n") + std::to_string(a.max_size) + "," + std::to_string(a.max_scale);
  }
  return id;
}

// Writes included keys with a plus and excluded ones with a minus: including a and b while
// excluding c gives "+a+b-c". Without keys the text is empty.
std::string FilterID(const AttributeFilter& f) {
  std::string id;
  for (const auto& k : f.included) id += "+" + k;
  for (const auto& k : f.excluded) id += "-" + k;
  return id;
}

}  // namespace

// Everything the provider shares with its meters, pipelines and registrations. The resource,
// views, readers, pipelines and start time are set before the provider is handed out and do not
// change later, so they are read without the mutex. The mutable rest is guarded by mu.
struct MeterProvider::State {
  // The aggregators of one meter in one pipeline, in creation order.
  struct PipelineScope {
    std::vector<std::shared_ptr<AggregatorBase>> aggregators;
    // The same aggregators keyed by stream identity, so that Resolve can reuse one instead of
    // creating a second with an equal description.
    std::map<std::string, std::shared_ptr<AggregatorBase>> by_id;
  };
  // One instrumentation scope with its meter and instruments. MeterImpl keeps a plain pointer to
  // its entry, so an entry must keep its address for the life of the State.
  struct MeterEntry {
    sdkmetric::Scope scope;
    std::shared_ptr<telemetry::Meter> meter;
    // Instruments by identity (lower-cased name, kind, unit, description, number type).
    std::map<std::string, std::shared_ptr<void>> instruments;
    // Has one element per reader, in the order of State::readers. Meter sizes it before the entry
    // is published, and both Resolve and Produce index it without a check.
    std::vector<PipelineScope> per_pipeline;
  };
  // Callbacks passed in an observable instrument's options, grouped by instrument. Unlike a
  // Registration, they have no handle and stay until shutdown.
  struct InstrumentCallbacks {
    std::shared_ptr<ObservableBase> inst;
    std::vector<telemetry::Int64Callback> int64_callbacks;
    std::vector<telemetry::Float64Callback> float64_callbacks;
  };
  // A callback registered for a set of instruments. The shared pointers keep those instruments
  // alive, and the list limits what the callback may report.
  struct Registration {
    uint64_t id = 0;
    telemetry::Callback cb;
    std::vector<std::shared_ptr<telemetry::Observable>> instruments;
  };

  sdkresource::Resource resource;
  std::vector<View> views;
  std::vector<std::shared_ptr<Reader>> readers;
  std::vector<std::shared_ptr<Producer>> pipelines;
  // Shared by all aggregators as their start, including those of instruments created much later.
  uint64_t start_time = NowNanos();

  // Guards the fields below and the contents of the meter entries. It is not recursive, and it
  // must not be held while user callbacks or readers run, as these may come back into the
  // provider.
  std::mutex mu;
  bool shutdown = false;
  // Held by unique_ptr so that growth of the vector moves only the pointers and leaves the entries
  // where MeterImpl expects them.
  std::vector<std::unique_ptr<MeterEntry>> meters;
  std::vector<InstrumentCallbacks> instrument_callbacks;
  std::vector<Registration> registrations;
  uint64_t next_registration = 1;

  // Builds the aggregators of an instrument in every pipeline. Called under mu.
  template <class N>
  std::vector<std::vector<std::shared_ptr<Aggregator<N>>>> Resolve(MeterEntry& me, const InstrumentInfo& info,
                                                                   const telemetry::InstrumentConfig& cfg);
};

namespace {

using State = MeterProvider::State;

// Creates the aggregator for a settled choice of aggregation. Returns null for kinds that store
// nothing or are still unresolved, which the caller must check.
template <class N>
std::shared_ptr<Aggregator<N>> NewAggregator(StreamDescriptor d, const Aggregation& agg, InstrumentKind kind,
                                             uint64_t start) {
  const bool precomputed = IsObservable(kind);
  switch (agg.kind) {
    case Aggregation::Kind::kSum: {
      // A histogram instrument aggregated as a sum counts as monotonic, like the two counter
      // kinds; both up-down kinds do not.
      const bool monotonic = kind == InstrumentKind::kCounter || kind == InstrumentKind::kObservableCounter ||
                             kind == InstrumentKind::kHistogram;
      return internal::NewSum<N>(std::move(d), monotonic, precomputed, start);
    }
    case Aggregation::Kind::kLastValue:
      return internal::NewLastValue<N>(std::move(d), precomputed, start);
    case Aggregation::Kind::kExplicitBucketHistogram:
      return internal::NewExplicitHistogram<N>(std::move(d), agg.boundaries ? *agg.boundaries : DefaultHistogramBoundaries(),
                                               agg.record_min_max, start);
    case Aggregation::Kind::kBase2ExponentialBucketHistogram:
      return internal::NewExponentialHistogram<N>(std::move(d), agg.max_size, agg.max_scale, agg.record_min_max, start);
    default:
      return nullptr;
  }
}

}  // namespace

// For each reader, every view that matches the instrument contributes a stream, and an instrument
// matched by no view gets one default stream. Two matching views that give different names
// therefore yield two streams in each reader that accepts them. The result has one list per
// reader, possibly empty, in reader order.
template <class N>
std::vector<std::vector<std::shared_ptr<Aggregator<N>>>> State::Resolve(MeterEntry& me, const InstrumentInfo& info,
                                                                        const telemetry::InstrumentConfig& cfg) {
  std::vector<std::vector<std::shared_ptr<Aggregator<N>>>> out(readers.size());
  for (size_t i = 0; i < readers.size(); ++i) {
    const Reader& reader = *readers[i];
    PipelineScope& ps = me.per_pipeline[i];
    // Adds one stream to the current pipeline. A null stream means no view applies, so every
    // property comes from the instrument and the reader.
    auto add = [&](const Stream* stream) {
      Aggregation agg = stream != nullptr ? stream->aggregation : Aggregation{};
      // Must be taken before the fallbacks below overwrite the aggregation, since it decides later
      // whether the instrument's own boundaries may apply. The order of choice is the view, then
      // the reader, then the default for the kind.
      const bool from_view = agg.kind != Aggregation::Kind::kDefault;
      if (!from_view) agg = reader.AggregationFor(info.kind);
      if (agg.kind == Aggregation::Kind::kDefault) agg = DefaultAggregation(info.kind);
      // A dropped or unsuitable aggregation ends this stream only. The view still counts as
      // matched, so no default stream replaces it: a view asking for a histogram of an observable
      // counter produces nothing.
      if (agg.kind == Aggregation::Kind::kDrop || !Compatible(info.kind, agg.kind)) return;
      // Boundaries requested with the instrument replace those of the reader or the default, but
      // not an aggregation picked by a view. The setting for recording min and max is carried
      // over.
      if (agg.kind == Aggregation::Kind::kExplicitBucketHistogram && !from_view && cfg.has_bucket_boundaries) {
        Aggregation own = Aggregation::ExplicitBucketHistogram(cfg.bucket_boundaries, agg.record_min_max);
        // Boundaries the instrument asked for but that cannot bound buckets leave the defaults.
        if (!own.Validate()) agg = std::move(own);
      }
      StreamDescriptor d;
      // A view that leaves the name or description empty keeps the instrument's own. The unit
      // cannot be changed by a view.
      d.name = stream != nullptr && !stream->name.empty() ? stream->name : std::string(info.name);
      d.description = stream != nullptr && !stream->description.empty() ? stream->description : std::string(info.description);
      d.unit = std::string(info.unit);
      // Comes from the reader, so the same instrument can be reported with different temporality
      // in two pipelines.
      d.temporality = reader.TemporalityFor(info.kind);
      if (stream != nullptr) d.filter = stream->attribute_filter;
      // Built from the finished descriptor, before it is moved into the aggregator. Only the name
      // is compared without case; the descriptor keeps its spelling, so the first stream created
      // decides how the name appears.
      std::string id = LowerASCII(d.name) + "\n" + d.description + "\n" + d.unit + "\n" +
                       std::to_string(static_cast<int>(info.kind)) + "\n" + AggregationID(agg) + "\n" +
                       std::to_string(static_cast<int>(d.temporality)) + "\n" + FilterID(d.filter) + "\n" +
                       (std::is_same_v<N, int64_t> ? "i" : "f");
      // Streams of equal identity share an aggregator within a meter and pipeline. For example,
      // two counters that views rename to the same name, with all other parts equal, add into one
      // stream.
      if (auto it = ps.by_id.find(id); it != ps.by_id.end()) {
        if (auto existing = std::dynamic_pointer_cast<Aggregator<N>>(it->second)) out[i].push_back(std::move(existing));
        return;
      }
      auto a = NewAggregator<N>(std::move(d), agg, info.kind, start_time);
      if (!a) return;
      // The map serves later lookups and the vector fixes the output order. Both must receive the
      // aggregator: one missing from the vector would take measurements that Produce never
      // reports.
      ps.by_id.emplace(std::move(id), a);
      ps.aggregators.push_back(a);
      out[i].push_back(std::move(a));
    };
    bool matched = false;
    for (const auto& v : views) {
      if (!Matches(v.selector, info)) continue;
      matched = true;
      add(&v.stream);
    }
    if (!matched) add(nullptr);
  }
  return out;
}

namespace {

// Handle that removes a callback by number. Repeating Unregister, or calling it after the provider
// is gone, succeeds and does nothing. Merely dropping the handle leaves the callback registered. A
// collection that has already copied the registrations can still run the callback once more.
class RegistrationImpl final : public telemetry::Registration {
 public:
  RegistrationImpl(std::weak_ptr<State> st, uint64_t id) : st_(std::move(st)), id_(id) {}
  Error Unregister() override {
    if (auto st = st_.lock()) {
      std::lock_guard lock(st->mu);
      std::erase_if(st->registrations, [&](const State::Registration& r) { return r.id == id_; });
    }
    return Error();
  }

 private:
  std::weak_ptr<State> st_;
  uint64_t id_;
};

class NoopRegistration final : public telemetry::Registration {
 public:
  Error Unregister() override { return Error(); }
};

// One process-wide meter that serves every request made after shutdown or without a provider, so
// callers always get a usable object instead of null.
const std::shared_ptr<telemetry::Meter>& NoopMeter() {
  static const std::shared_ptr<telemetry::Meter> m = telemetry::NewNoopMeterProvider()->Meter("");
  return m;
}

// Creates instruments for one scope. The typed methods only choose the interface, number type and
// kind, and pass a function that makes the matching no-op; Get does the lookup, locking and
// storing they have in common.
class MeterImpl final : public telemetry::Meter {
 public:
  // The entry belongs to the State, so me_ may be used only while a locked st_ holds that State
  // alive.
  MeterImpl(std::weak_ptr<State> st, State::MeterEntry* me) : st_(std::move(st)), me_(me) {}

  telemetry::InstrumentResult<telemetry::Int64Counter> Int64Counter(std::string_view name,
                                                                    const telemetry::InstrumentOptions& o) override {
    return MakeAdd<telemetry::Int64Counter, int64_t>(name, o, InstrumentKind::kCounter, true,
                                                     [](auto& m) { return m->Int64Counter("noop"); });
  }
  telemetry::InstrumentResult<telemetry::Float64Counter> Float64Counter(std::string_view name,
                                                                        const telemetry::InstrumentOptions& o) override {
    return MakeAdd<telemetry::Float64Counter, double>(name, o, InstrumentKind::kCounter, true,
                                                      [](auto& m) { return m->Float64Counter("noop"); });
  }
  // Not monotonic, so negative increments are recorded, unlike with the counters above.
  telemetry::InstrumentResult<telemetry::Int64UpDownCounter> Int64UpDownCounter(
      std::string_view name, const telemetry::InstrumentOptions& o) override {
    return MakeAdd<telemetry::Int64UpDownCounter, int64_t>(name, o, InstrumentKind::kUpDownCounter, false,
                                                           [](auto& m) { return m->Int64UpDownCounter("noop"); });
  }
  telemetry::InstrumentResult<telemetry::Float64UpDownCounter> Float64UpDownCounter(
      std::string_view name, const telemetry::InstrumentOptions& o) override {
    return MakeAdd<telemetry::Float64UpDownCounter, double>(name, o, InstrumentKind::kUpDownCounter, false,
                                                            [](auto& m) { return m->Float64UpDownCounter("noop"); });
  }
  telemetry::InstrumentResult<telemetry::Int64Histogram> Int64Histogram(std::string_view name,
                                                                        const telemetry::InstrumentOptions& o) override {
    return MakeRecord<telemetry::Int64Histogram, int64_t>(name, o, InstrumentKind::kHistogram,
                                                          [](auto& m) { return m->Int64Histogram("noop"); });
  }
  telemetry::InstrumentResult<telemetry::Float64Histogram> Float64Histogram(
      std::string_view name, const telemetry::InstrumentOptions& o) override {
    return MakeRecord<telemetry::Float64Histogram, double>(name, o, InstrumentKind::kHistogram,
                                                           [](auto& m) { return m->Float64Histogram("noop"); });
  }
  telemetry::InstrumentResult<telemetry::Int64Gauge> Int64Gauge(std::string_view name,
                                                                const telemetry::InstrumentOptions& o) override {
    return MakeRecord<telemetry::Int64Gauge, int64_t>(name, o, InstrumentKind::kGauge,
                                                      [](auto& m) { return m->Int64Gauge("noop"); });
  }
  telemetry::InstrumentResult<telemetry::Float64Gauge> Float64Gauge(std::string_view name,
                                                                    const telemetry::InstrumentOptions& o) override {
    return MakeRecord<telemetry::Float64Gauge, double>(name, o, InstrumentKind::kGauge,
                                                       [](auto& m) { return m->Float64Gauge("noop"); });
  }
  // Observable instruments have no recording method of their own. Their values arrive through
  // callbacks from the options or from RegisterCallback.
  telemetry::InstrumentResult<telemetry::Int64ObservableCounter> Int64ObservableCounter(
      std::string_view name, const telemetry::InstrumentOptions& o) override {
    return MakeObservable<telemetry::Int64ObservableCounter, int64_t>(
        name, o, InstrumentKind::kObservableCounter, [](auto& m) { return m->Int64ObservableCounter("noop"); });
  }
  telemetry::InstrumentResult<telemetry::Int64ObservableUpDownCounter> Int64ObservableUpDownCounter(
      std::string_view name, const telemetry::InstrumentOptions& o) override {
    return MakeObservable<telemetry::Int64ObservableUpDownCounter, int64_t>(
        name, o, InstrumentKind::kObservableUpDownCounter, [](auto& m) { return m->Int64ObservableUpDownCounter("noop"); });
  }
  telemetry::InstrumentResult<telemetry::Int64ObservableGauge> Int64ObservableGauge(
      std::string_view name, const telemetry::InstrumentOptions& o) override {
    return MakeObservable<telemetry::Int64ObservableGauge, int64_t>(
        name, o, InstrumentKind::kObservableGauge, [](auto& m) { return m->Int64ObservableGauge("noop"); });
  }
  telemetry::InstrumentResult<telemetry::Float64ObservableCounter> Float64ObservableCounter(
      std::string_view name, const telemetry::InstrumentOptions& o) override {
    return MakeObservable<telemetry::Float64ObservableCounter, double>(
        name, o, InstrumentKind::kObservableCounter, [](auto& m) { return m->Float64ObservableCounter("noop"); });
  }
  telemetry::InstrumentResult<telemetry::Float64ObservableUpDownCounter> Float64ObservableUpDownCounter(
      std::string_view name, const telemetry::InstrumentOptions& o) override {
    return MakeObservable<telemetry::Float64ObservableUpDownCounter, double>(
        name, o, InstrumentKind::kObservableUpDownCounter,
        [](auto& m) { return m->Float64ObservableUpDownCounter("noop"); });
  }
  telemetry::InstrumentResult<telemetry::Float64ObservableGauge> Float64ObservableGauge(
      std::string_view name, const telemetry::InstrumentOptions& o) override {
    return MakeObservable<telemetry::Float64ObservableGauge, double>(
        name, o, InstrumentKind::kObservableGauge, [](auto& m) { return m->Float64ObservableGauge("noop"); });
  }

  // Registers one callback for several observable instruments. The checks come first, so a failed
  // call leaves nothing registered. With an empty instrument list the callback still runs at
  // collection, but its observations are dropped.
  Result<std::shared_ptr<telemetry::Registration>> RegisterCallback(
      telemetry::Callback cb, std::vector<std::shared_ptr<telemetry::Observable>> instruments) override {
    if (!cb) return NewError("callback must not be empty");
    auto st = st_.lock();
    if (!st) return std::shared_ptr<telemetry::Registration>(std::make_shared<NoopRegistration>());
    for (const auto& i : instruments) {
      // The cast gives null for a null entry as well as for an instrument of another
      // implementation, so both are refused here.
      const auto* ob = dynamic_cast<const ObservableBase*>(i.get());
      if (ob == nullptr || ob->owner != st.get()) {
        return NewError("invalid registration: observable instrument from another meter provider");
      }
    }
    std::lock_guard lock(st->mu);
    if (st->shutdown) return std::shared_ptr<telemetry::Registration>(std::make_shared<NoopRegistration>());
    const uint64_t id = st->next_registration++;
    st->registrations.push_back(State::Registration{id, std::move(cb), std::move(instruments)});
    return std::shared_ptr<telemetry::Registration>(std::make_shared<RegistrationImpl>(st, id));
  }

 private:
  // Identity of an instrument within its meter. Counters "Hits" and "hits" with equal unit,
  // description and number type are the same instrument, while an integer and a floating-point
  // counter of one name are two. Bucket boundaries are not part of it, so a later request with
  // other boundaries gets the first instrument.
  static std::string InstrumentID(std::string_view name, InstrumentKind kind, const telemetry::InstrumentConfig& cfg,
                                  bool is_int) {
    return LowerASCII(name) + "\n" + std::to_string(static_cast<int>(kind)) + "\n" + cfg.unit + "\n" +
           cfg.description + "\n" + (is_int ? "i" : "f");
  }

  // Runs make under the provider's lock with the instrument's identity; a known identity returns
  // the instrument made before. After shutdown (or without a provider) the no-op instrument.
  template <class Iface, class N, class Make, class Noop>
  telemetry::InstrumentResult<Iface> Get(std::string_view name, const telemetry::InstrumentOptions& o, InstrumentKind kind,
                                         Make&& make, Noop&& noop) {
    // Checked before anything else, so a bad name is reported even when a no-op instrument would
    // have been returned.
    if (Error e = telemetry::ValidateInstrumentName(name)) return e;
    auto st = st_.lock();
    if (!st) return noop(NoopMeter());
    telemetry::InstrumentConfig cfg = telemetry::NewInstrumentConfig(o);
    std::lock_guard lock(st->mu);
    if (st->shutdown) return noop(NoopMeter());
    std::string id = InstrumentID(name, kind, cfg, std::is_same_v<N, int64_t>);
    if (auto it = me_->instruments.find(id); it != me_->instruments.end()) {
      // The map stores untyped pointers. This cast is valid because kind and number type are part
      // of the identity and together determine Iface; an interface added for an existing pair
      // would break that.
      auto existing = std::static_pointer_cast<Iface>(it->second);
      // A repeated request may bring further callbacks, which join those already attached to the
      // shared instrument.
      AddCallbacks(*st, existing, cfg);
      return existing;
    }
    InstrumentInfo info{name, cfg.description, cfg.unit, kind, &me_->scope};
    // Runs with mu held, so make must not lock it again. Holding it from lookup to insertion keeps
    // two threads from creating the same instrument twice.
    std::shared_ptr<Iface> inst = make(*st, info, cfg);
    me_->instruments.emplace(std::move(id), inst);
    AddCallbacks(*st, inst, cfg);
    return inst;
  }

  // Attaches the callbacks from the options to an instrument; the caller holds mu. Callbacks given
  // to a synchronous instrument are ignored, because the cast to ObservableBase fails. Nothing is
  // deduplicated, so a callback passed in two requests runs twice per collection.
  template <class Iface>
  static void AddCallbacks(State& st, const std::shared_ptr<Iface>& inst, const telemetry::InstrumentConfig& cfg) {
    if (cfg.int64_callbacks.empty() && cfg.float64_callbacks.empty()) return;
    auto ob = std::dynamic_pointer_cast<ObservableBase>(inst);
    if (!ob) return;
    for (auto& ic : st.instrument_callbacks) {
      if (ic.inst != ob) continue;
      ic.int64_callbacks.insert(ic.int64_callbacks.end(), cfg.int64_callbacks.begin(), cfg.int64_callbacks.end());
      ic.float64_callbacks.insert(ic.float64_callbacks.end(), cfg.float64_callbacks.begin(), cfg.float64_callbacks.end());
      return;
    }
    st.instrument_callbacks.push_back(State::InstrumentCallbacks{ob, cfg.int64_callbacks, cfg.float64_callbacks});
  }

  // Joins the lists of all pipelines for synchronous instruments, which feed every reader at once:
  // {a, b} and {c} become {a, b, c}. Observable instruments keep the nested form because they
  // report to one pipeline at a time.
  template <class N>
  static std::vector<std::shared_ptr<Aggregator<N>>> Flatten(std::vector<std::vector<std::shared_ptr<Aggregator<N>>>> v) {
    std::vector<std::shared_ptr<Aggregator<N>>> out;
    for (auto& p : v) {
      for (auto& a : p) out.push_back(std::move(a));
    }
    return out;
  }

  template <class Iface, class N, class Noop>
  telemetry::InstrumentResult<Iface> MakeAdd(std::string_view name, const telemetry::InstrumentOptions& o,
                                             InstrumentKind kind, bool monotonic, Noop&& noop) {
    return Get<Iface, N>(
        name, o, kind,
        [&](State& st, const InstrumentInfo& info, const telemetry::InstrumentConfig& cfg) -> std::shared_ptr<Iface> {
          return std::make_shared<AddInstrument<Iface, N>>(Flatten<N>(st.Resolve<N>(*me_, info, cfg)), monotonic);
        },
        noop);
  }

  template <class Iface, class N, class Noop>
  telemetry::InstrumentResult<Iface> MakeRecord(std::string_view name, const telemetry::InstrumentOptions& o,
                                                InstrumentKind kind, Noop&& noop) {
    return Get<Iface, N>(
        name, o, kind,
        [&](State& st, const InstrumentInfo& info, const telemetry::InstrumentConfig& cfg) -> std::shared_ptr<Iface> {
          return std::make_shared<RecordInstrument<Iface, N>>(Flatten<N>(st.Resolve<N>(*me_, info, cfg)));
        },
        noop);
  }

  // Sets owner and the aggregators while Get still holds the lock, so the instrument is complete
  // before a callback or registration can see it.
  template <class Iface, class N, class Noop>
  telemetry::InstrumentResult<Iface> MakeObservable(std::string_view name, const telemetry::InstrumentOptions& o,
                                                    InstrumentKind kind, Noop&& noop) {
    return Get<Iface, N>(
        name, o, kind,
        [&](State& st, const InstrumentInfo& info, const telemetry::InstrumentConfig& cfg) -> std::shared_ptr<Iface> {
          auto inst = std::make_shared<ObservableInstrument<Iface, N>>();
          inst->owner = &st;
          inst->per_pipeline = st.Resolve<N>(*me_, info, cfg);
          return inst;
        },
        noop);
  }

  std::weak_ptr<State> st_;
  State::MeterEntry* me_;
};

// The observer of a registered callback in one pipeline's collection: observations of instruments
// the callback was registered for reach that pipeline's aggregators; others are dropped.
class RegistrationObserver final : public telemetry::Observer {
 public:
  RegistrationObserver(const State* st, size_t pipeline, const State::Registration& reg)
      : st_(st), pipeline_(pipeline), reg_(reg) {}

  void ObserveInt64(const telemetry::Int64Observable& inst, int64_t v, const attribute::Set& attrs) override {
    if (const auto* ob = Find<int64_t>(inst)) ob->Observe(pipeline_, v, attrs);
  }
  void ObserveFloat64(const telemetry::Float64Observable& inst, double v, const attribute::Set& attrs) override {
    if (const auto* ob = Find<double>(inst)) ob->Observe(pipeline_, v, attrs);
  }

 private:
  // Returns the instrument's aggregators only if it has the right number type, belongs to this
  // provider and is one of those registered, compared by address. In all other cases the result is
  // null and the observation is silently skipped.
  template <class N>
  const ObservableAggs<N>* Find(const telemetry::Observable& inst) const {
    const auto* ob = dynamic_cast<const ObservableAggs<N>*>(&inst);
    if (ob == nullptr || ob->owner != st_) return nullptr;
    for (const auto& i : reg_.instruments) {
      if (i.get() == &inst) return ob;
    }
    return nullptr;
  }

  const State* st_;
  size_t pipeline_;
  const State::Registration& reg_;
};

// What one reader collects from.
class Pipeline final : public Producer {
 public:
  Pipeline(std::weak_ptr<State> st, size_t index) : st_(std::move(st)), index_(index) {}

  // Runs the callbacks, then gathers the metrics of each meter into out. It does not look at the
  // shutdown flag, which lets a reader make its last collection while the provider is stopping.
  // Once the State is gone it returns the reader-shutdown error and leaves out untouched.
  Error Produce(const Context& ctx, ResourceMetrics& out) override {
    auto st = st_.lock();
    if (!st) return ErrReaderShutdown();
    // Lets one collection of this pipeline run at a time, so that the observations of two do not
    // mix. It is taken before mu and held during the callbacks, so a callback must not collect
    // from the same reader.
    std::lock_guard collect(collect_mu_);
    std::vector<State::InstrumentCallbacks> callbacks;
    std::vector<State::Registration> registrations;
    std::vector<std::pair<Scope, std::vector<std::shared_ptr<AggregatorBase>>>> scopes;
    {
      // Copies the lists and then releases mu, so callbacks may create instruments or unregister
      // without deadlock. The copied shared pointers keep everything alive meanwhile. Aggregators
      // added by a callback during this run are first seen in the next one.
      std::lock_guard lock(st->mu);
      callbacks = st->instrument_callbacks;
      registrations = st->registrations;
      scopes.reserve(st->meters.size());
      for (const auto& me : st->meters) scopes.emplace_back(me->scope, me->per_pipeline[index_].aggregators);
    }
    std::vector<Error> errs;
    for (const auto& ic : callbacks) {
      // Only callbacks of the instrument's own number type run; any of the other type in its
      // options are passed over.
      if (const auto* ob = dynamic_cast<const ObservableAggs<int64_t>*>(ic.inst.get())) {
        InstrumentObserver<int64_t> obs(ob, index_);
        for (const auto& cb : ic.int64_callbacks) errs.push_back(cb(ctx, obs));
      } else if (const auto* ob = dynamic_cast<const ObservableAggs<double>*>(ic.inst.get())) {
        InstrumentObserver<double> obs(ob, index_);
        for (const auto& cb : ic.float64_callbacks) errs.push_back(cb(ctx, obs));
      }
    }
    for (const auto& reg : registrations) {
      RegistrationObserver obs(st.get(), index_, reg);
      // An error does not stop the collection. The remaining callbacks run, the metrics are still
      // delivered, and the errors are returned joined at the end.
      errs.push_back(reg.cb(ctx, obs));
    }
    // Taken after the callbacks, whose values belong to this collection, and once, so that all
    // aggregators are collected with the same time.
    const uint64_t now = NowNanos();
    out.resource = st->resource;
    out.scope_metrics.clear();
    for (auto& [scope, aggs] : scopes) {
      ScopeMetrics sm;
      sm.scope = std::move(scope);
      for (const auto& a : aggs) a->Collect(now, sm.metrics);
      // Scopes without data in this pipeline are left out of the result.
      if (!sm.metrics.empty()) out.scope_metrics.push_back(std::move(sm));
    }
    return Join(errs, "\n");
  }

 private:
  std::weak_ptr<State> st_;
  const size_t index_;
  std::mutex collect_mu_;
};

}  // namespace

MeterProvider::MeterProvider(std::shared_ptr<State> st) : st_(std::move(st)) {}

// Shuts down unless that has been done already, since a second Shutdown returns an error. Errors
// are dropped because a destructor cannot report them.
MeterProvider::~MeterProvider() {
  bool running;
  {
    std::lock_guard lock(st_->mu);
    running = !st_->shutdown;
  }
  if (running) Shutdown(Context()).IgnoreError();
}

// Returns the existing meter when name, version, schema URL and attributes are all equal, and
// otherwise creates one. The search and insertion share one lock, so concurrent requests for the
// same scope get the same meter.
std::shared_ptr<telemetry::Meter> MeterProvider::Meter(std::string_view name,
                                                       const std::vector<telemetry::MeterOption>& opts) {
  telemetry::ScopeConfig sc = telemetry::NewScopeConfig(opts);
  std::lock_guard lock(st_->mu);
  if (st_->shutdown) return NoopMeter();
  for (const auto& me : st_->meters) {
    const Scope& s = me->scope;
    if (s.name == name && s.version == sc.version && s.schema_url == sc.schema_url && s.attributes == sc.attributes) {
      return me->meter;
    }
  }
  auto me = std::make_unique<State::MeterEntry>();
  me->scope = Scope{std::string(name), std::move(sc.version), std::move(sc.schema_url), std::move(sc.attributes)};
  me->per_pipeline.resize(st_->readers.size());
  // Takes the plain address before the entry is moved into the vector; moving the unique_ptr does
  // not move the entry itself.
  me->meter = std::make_shared<MeterImpl>(st_, me.get());
  st_->meters.push_back(std::move(me));
  return st_->meters.back()->meter;
}

const sdkresource::Resource& MeterProvider::Resource() const { return st_->resource; }

// Flushes every reader, even after one has failed, and joins the errors. It needs no lock because
// the reader list is fixed after construction.
Error MeterProvider::ForceFlush(const Context& ctx) {
  std::vector<Error> errs;
  for (const auto& r : st_->readers) errs.push_back(r->ForceFlush(ctx));
  return Join(errs, "\n");
}

// Stops the provider once; later or concurrent calls get an error. The flag is set first, so that
// new meters and instruments are no-ops while the readers stop, and the callbacks are removed
// last.
Error MeterProvider::Shutdown(const Context& ctx) {
  {
    std::lock_guard lock(st_->mu);
    if (st_->shutdown) return NewError("meter provider is shutdown");
    st_->shutdown = true;
  }
  // Readers stop first: a push reader's last export still runs the callbacks.
  std::vector<Error> errs;
  // Called without mu, because a reader's final collection enters Produce, which locks it.
  for (const auto& r : st_->readers) errs.push_back(r->Shutdown(ctx));
  std::vector<State::InstrumentCallbacks> callbacks;
  std::vector<State::Registration> registrations;
  {
    std::lock_guard lock(st_->mu);
    // Swapping with empty lists keeps the locked part short and leaves the old contents to the
    // local variables.
    callbacks.swap(st_->instrument_callbacks);
    registrations.swap(st_->registrations);
  }
  // The callbacks (and whatever they hold) are released here, outside the lock.
  return Join(errs, "\n");
}

// Builds a provider from the options. Views are checked first, and any failure returns an error
// with no provider created.
Result<std::shared_ptr<MeterProvider>> NewMeterProvider(MeterProviderOptions opts) {
  for (const auto& v : opts.views) {
    if (Error e = v.Validate()) return Wrap(e, "invalid view");
  }
  auto st = std::make_shared<MeterProvider::State>();
  st->resource = std::move(opts.resource);
  st->views = std::move(opts.views);
  st->readers = std::move(opts.readers);
  // All readers are checked for null before the first is registered, so this error needs no
  // cleanup.
  for (size_t i = 0; i < st->readers.size(); ++i) {
    if (!st->readers[i]) return NewError("meter provider reader must not be empty");
    st->pipelines.push_back(std::make_shared<Pipeline>(st, i));
  }
  for (size_t i = 0; i < st->readers.size(); ++i) {
    if (Error e = st->readers[i]->Register(st->pipelines[i])) {
      // No provider exists yet whose destructor could stop the readers, so those already
      // registered are stopped here. If the third reader fails, i is 2 and readers 0 and 1 are
      // shut down. The failure to register is the error returned.
      for (size_t j = 0; j < i; ++j) st->readers[j]->Shutdown(Context()).IgnoreError();
      return e;
    }
  }
  return std::make_shared<MeterProvider>(std::move(st));
}

}  // namespace kes::sdkmetric
