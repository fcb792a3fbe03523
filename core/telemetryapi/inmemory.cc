/*
 * Keeps metric measurements and finished spans in process memory behind the API's provider
 * interfaces. Instruments share an InstrumentRecord with the provider's State: synchronous ones
 * write to it at once, while observable ones are filled by the callbacks that Collect runs before
 * it copies the records out. The mutex mu guards records, meters and registrations; collect_mu is
 * taken before it and keeps collections from overlapping. Synchronous instruments hold the metric
 * state strongly, but meters and registrations hold it weakly. Spans change their own data under
 * their own lock, and the first End copies that data to the tracer state's list.
 */
#include "core/telemetryapi/inmemory.h"

#include <algorithm>
#include <atomic>
#include <random>

namespace kes::telemetry {

namespace {

// One instrument's identity, settings and current points, keyed by attribute set. Synchronous
// histograms fill hists even when their values are integers; other synchronous instruments fill
// ints or floats by value type. The maps are ordered, and Collect hands the points on in that
// order.
struct InstrumentRecord {
  std::string name;
  // Later requests for the same instrument append their callbacks here; description, unit and
  // boundaries stay those of the first request.
  InstrumentConfig cfg;
  MetricKind kind = MetricKind::kSum;
  bool monotonic = false;
  bool is_float = false;
  bool observable = false;
  std::map<attribute::Set, int64_t> ints;
  std::map<attribute::Set, double> floats;
  std::map<attribute::Set, HistogramDataPoint> hists;
};

}  // namespace

struct InMemoryMeterProvider::State {
  struct MeterState {
    std::string name;
    ScopeConfig scope;
    std::vector<std::shared_ptr<InstrumentRecord>> instruments;
    std::shared_ptr<telemetry::Meter> meter;
  };
  struct Reg {
    uint64_t id;
    Callback cb;
  };

  // Guards the records as well as the fields of this struct. It can't be locked twice by one
  // thread, so callbacks must run without it.
  std::mutex mu;
  // Held for a whole Collect, so that a second collection can't clear observable points while
  // callbacks of the first are still filling them. A callback must therefore not call Collect on
  // the same provider.
  std::mutex collect_mu;
  bool shutdown = false;
  // Each entry is allocated on its own because its meter keeps a raw pointer to it, which must
  // survive growth of the vector.
  std::vector<std::unique_ptr<MeterState>> meters;
  std::vector<Reg> regs;
  // Only goes up, so an id isn't handed out again after its registration is removed.
  uint64_t next_reg = 1;
  Error last_collect_error;

  // A missing point starts at 0. Adding 2 and then 3 for one attribute set leaves 5 in a sum but 3
  // in a gauge. After Shutdown the value is dropped.
  void AddInt(InstrumentRecord& r, int64_t v, const attribute::Set& attrs) {
    std::lock_guard lock(mu);
    if (shutdown) return;
    if (r.kind == MetricKind::kGauge) {
      r.ints[attrs] = v;
    } else {
      r.ints[attrs] += v;
    }
  }
  // Follows the rules of AddInt, but stores in the float map.
  void AddFloat(InstrumentRecord& r, double v, const attribute::Set& attrs) {
    std::lock_guard lock(mu);
    if (shutdown) return;
    if (r.kind == MetricKind::kGauge) {
      r.floats[attrs] = v;
    } else {
      r.floats[attrs] += v;
    }
  }
  void RecordHistogram(InstrumentRecord& r, double v, const attribute::Set& attrs) {
    std::lock_guard lock(mu);
    if (shutdown) return;
    auto [it, inserted] = r.hists.try_emplace(attrs);
    HistogramDataPoint& p = it->second;
    if (inserted) {
      p.attributes = attrs;
      // The bounds are copied into the point with its first value, so the point stays readable on
      // its own and its bucket count can't drift from its bounds.
      p.bounds = r.cfg.has_bucket_boundaries ? r.cfg.bucket_boundaries : DefaultHistogramBoundaries();
      // One bucket more than there are bounds, for values above the last bound: the 15 default
      // bounds give 16 buckets.
      p.bucket_counts.assign(p.bounds.size() + 1, 0);
      // Starting from the first value matters: with the default of 0, a series of positive values
      // would report a minimum of 0.
      p.min = v;
      p.max = v;
    }
    ++p.count;
    p.sum += v;
    p.min = std::min(p.min, v);
    p.max = std::max(p.max, v);
    // Finds the first bound that is not below v, so upper bounds are inclusive. With the default
    // bounds, 5 goes to bucket 1, 7 to bucket 2 and 10001 to bucket 15. The binary search needs
    // the bounds in ascending order.
    size_t i = static_cast<size_t>(std::lower_bound(p.bounds.begin(), p.bounds.end(), v) - p.bounds.begin());
    ++p.bucket_counts[i];
  }
  // Observed values replace what the instrument held; a collection starts from nothing.
  void Observe(InstrumentRecord& r, int64_t v, const attribute::Set& attrs) {
    // Reporting 7 twice for one attribute set leaves 7, not 14, even for a sum. Shutdown isn't
    // tested here because Collect checks it again before it returns any points.
    std::lock_guard lock(mu);
    r.ints[attrs] = v;
  }
  void Observe(InstrumentRecord& r, double v, const attribute::Set& attrs) {
    std::lock_guard lock(mu);
    r.floats[attrs] = v;
  }
};

namespace {

using State = InMemoryMeterProvider::State;

// The record behind an asynchronous instrument of this provider.
class ObservableRecord {
 public:
  // Makes the type polymorphic, and gives records of different observable types one common base to
  // be found through.
  virtual ~ObservableRecord() = default;
  std::shared_ptr<InstrumentRecord> rec;
  // Used for comparison only and never dereferenced, so it does not have to keep the state alive.
  const State* owner = nullptr;
};

// Joins an API observable with its record. Code that is handed a plain Observable reaches the
// record with a dynamic_cast across the two bases, which gives null for an instrument of another
// implementation.
template <class Base>
class InMemObservable final : public Base, public ObservableRecord {};

// Serves counters and up-down counters. It shares ownership of the state, so it can still be
// called after the provider itself is destroyed.
template <class Base, class V, bool kHistogram>
class InMemAdd final : public Base {
 public:
  InMemAdd(std::shared_ptr<State> st, std::shared_ptr<InstrumentRecord> rec) : st_(std::move(st)), rec_(std::move(rec)) {}
  void Add(const Context&, V v, const attribute::Set& attrs) override {
    if constexpr (std::is_same_v<V, double>) {
      st_->AddFloat(*rec_, v, attrs);
    } else {
      st_->AddInt(*rec_, v, attrs);
    }
  }
  // Stays true after Shutdown too; State then drops the values.
  bool Enabled(const Context&) const override { return true; }

 private:
  std::shared_ptr<State> st_;
  std::shared_ptr<InstrumentRecord> rec_;
};

// Serves histograms and gauges. The histogram case is tested before the value type, so integer
// histograms also end up in the double-based histogram points.
template <class Base, class V, bool kHistogram>
class InMemRecord final : public Base {
 public:
  InMemRecord(std::shared_ptr<State> st, std::shared_ptr<InstrumentRecord> rec) : st_(std::move(st)), rec_(std::move(rec)) {}
  void Record(const Context&, V v, const attribute::Set& attrs) override {
    if constexpr (kHistogram) {
      st_->RecordHistogram(*rec_, static_cast<double>(v), attrs);
    } else if constexpr (std::is_same_v<V, double>) {
      st_->AddFloat(*rec_, v, attrs);
    } else {
      st_->AddInt(*rec_, v, attrs);
    }
  }
  bool Enabled(const Context&) const override { return true; }

 private:
  std::shared_ptr<State> st_;
  std::shared_ptr<InstrumentRecord> rec_;
};

// Removes one callback by its id. Once the state is gone, or when called a second time, Unregister
// finds nothing to remove and still reports success.
class InMemRegistration final : public Registration {
 public:
  InMemRegistration(std::weak_ptr<State> st, uint64_t id) : st_(std::move(st)), id_(id) {}
  Error Unregister() override {
    if (auto st = st_.lock()) {
      // Collect runs copies of the callbacks, so a collection already under way may still call
      // this one after Unregister returns.
      std::lock_guard lock(st->mu);
      std::erase_if(st->regs, [&](const State::Reg& r) { return r.id == id_; });
    }
    return Error();
  }

 private:
  std::weak_ptr<State> st_;
  uint64_t id_;
};

class InMemMeter final : public Meter {
 public:
  // The provider's state owns the meter; the meter only refers back to it.
  InMemMeter(std::weak_ptr<State> st, State::MeterState* ms) : weak_(std::move(st)), ms_(ms) {}

  // The last two arguments are monotonic and is_float. Both are part of the record's identity, so
  // an integer and a float counter of one name are separate instruments.
  InstrumentResult<telemetry::Int64Counter> Int64Counter(std::string_view name, const InstrumentOptions& o) override {
    return MakeSync<telemetry::Int64Counter, InMemAdd<telemetry::Int64Counter, int64_t, false>>(name, o, MetricKind::kSum, true, false);
  }
  InstrumentResult<telemetry::Float64Counter> Float64Counter(std::string_view name, const InstrumentOptions& o) override {
    return MakeSync<telemetry::Float64Counter, InMemAdd<telemetry::Float64Counter, double, false>>(name, o, MetricKind::kSum, true, true);
  }
  InstrumentResult<telemetry::Int64UpDownCounter> Int64UpDownCounter(std::string_view name,
                                                                     const InstrumentOptions& o) override {
    return MakeSync<telemetry::Int64UpDownCounter, InMemAdd<telemetry::Int64UpDownCounter, int64_t, false>>(
        name, o, MetricKind::kSum, false, false);
  }
  InstrumentResult<telemetry::Float64UpDownCounter> Float64UpDownCounter(std::string_view name,
                                                                         const InstrumentOptions& o) override {
    return MakeSync<telemetry::Float64UpDownCounter, InMemAdd<telemetry::Float64UpDownCounter, double, false>>(
        name, o, MetricKind::kSum, false, true);
  }
  // Values are recorded as doubles; is_float still tells the reader that the instrument itself
  // takes integers.
  InstrumentResult<telemetry::Int64Histogram> Int64Histogram(std::string_view name, const InstrumentOptions& o) override {
    return MakeSync<telemetry::Int64Histogram, InMemRecord<telemetry::Int64Histogram, int64_t, true>>(
        name, o, MetricKind::kHistogram, false, false);
  }
  InstrumentResult<telemetry::Float64Histogram> Float64Histogram(std::string_view name,
                                                                 const InstrumentOptions& o) override {
    return MakeSync<telemetry::Float64Histogram, InMemRecord<telemetry::Float64Histogram, double, true>>(
        name, o, MetricKind::kHistogram, false, true);
  }
  // Uses the same wrapper as histograms with its histogram switch off, so values go through
  // AddInt, where the gauge kind makes them replace the last one.
  InstrumentResult<telemetry::Int64Gauge> Int64Gauge(std::string_view name, const InstrumentOptions& o) override {
    return MakeSync<telemetry::Int64Gauge, InMemRecord<telemetry::Int64Gauge, int64_t, false>>(name, o, MetricKind::kGauge,
                                                                                             false, false);
  }
  InstrumentResult<telemetry::Float64Gauge> Float64Gauge(std::string_view name, const InstrumentOptions& o) override {
    return MakeSync<telemetry::Float64Gauge, InMemRecord<telemetry::Float64Gauge, double, false>>(
        name, o, MetricKind::kGauge, false, true);
  }
  // Observable instruments need no recording wrapper, since their values arrive through callbacks
  // during Collect.
  InstrumentResult<telemetry::Int64ObservableCounter> Int64ObservableCounter(std::string_view name,
                                                                             const InstrumentOptions& o) override {
    return MakeObs<telemetry::Int64ObservableCounter>(name, o, MetricKind::kSum, true, false);
  }
  InstrumentResult<telemetry::Int64ObservableUpDownCounter> Int64ObservableUpDownCounter(
      std::string_view name, const InstrumentOptions& o) override {
    return MakeObs<telemetry::Int64ObservableUpDownCounter>(name, o, MetricKind::kSum, false, false);
  }
  InstrumentResult<telemetry::Int64ObservableGauge> Int64ObservableGauge(std::string_view name,
                                                                         const InstrumentOptions& o) override {
    return MakeObs<telemetry::Int64ObservableGauge>(name, o, MetricKind::kGauge, false, false);
  }
  InstrumentResult<telemetry::Float64ObservableCounter> Float64ObservableCounter(std::string_view name,
                                                                                 const InstrumentOptions& o) override {
    return MakeObs<telemetry::Float64ObservableCounter>(name, o, MetricKind::kSum, true, true);
  }
  InstrumentResult<telemetry::Float64ObservableUpDownCounter> Float64ObservableUpDownCounter(
      std::string_view name, const InstrumentOptions& o) override {
    return MakeObs<telemetry::Float64ObservableUpDownCounter>(name, o, MetricKind::kSum, false, true);
  }
  InstrumentResult<telemetry::Float64ObservableGauge> Float64ObservableGauge(std::string_view name,
                                                                             const InstrumentOptions& o) override {
    return MakeObs<telemetry::Float64ObservableGauge>(name, o, MetricKind::kGauge, false, true);
  }

  Result<std::shared_ptr<Registration>> RegisterCallback(Callback cb,
                                                         std::vector<std::shared_ptr<Observable>> instruments) override {
    // All checks come before the registration is stored, so a refused call leaves nothing behind.
    if (!cb) return NewError("callback must not be empty");
    auto st_ = weak_.lock();
    if (!st_) return NewError("meter provider is gone");
    for (const auto& i : instruments) {
      // A null entry gives a null result here as well and is refused like a foreign instrument.
      // The list serves only for this check and isn't kept: the callback may observe any
      // instrument of this provider.
      const auto* rec = dynamic_cast<const ObservableRecord*>(i.get());
      if (rec == nullptr || rec->owner != st_.get()) {
        return NewError("invalid registration: observable instrument from another provider");
      }
    }
    std::lock_guard lock(st_->mu);
    uint64_t id = st_->next_reg++;
    st_->regs.push_back(State::Reg{id, std::move(cb)});
    return std::shared_ptr<Registration>(std::make_shared<InMemRegistration>(st_, id));
  }

 private:
  // Finds or creates the record behind an instrument. Name, kind and the three flags must all
  // match; otherwise a second record of the same name is added and Collect reports both. Lookup
  // and insertion share one lock, so two threads asking for the same instrument get the same
  // record.
  std::shared_ptr<InstrumentRecord> Record(State* st, std::string_view name, const InstrumentOptions& o,
                                           MetricKind kind, bool monotonic, bool is_float, bool observable) {
    std::lock_guard lock(st->mu);
    for (const auto& r : ms_->instruments) {
      if (r->name == name && r->kind == kind && r->monotonic == monotonic && r->is_float == is_float &&
          r->observable == observable) {
        // A second request for the same instrument adds its callbacks to the first.
        InstrumentConfig extra = NewInstrumentConfig(o);
        for (auto& cb : extra.int64_callbacks) r->cfg.int64_callbacks.push_back(std::move(cb));
        for (auto& cb : extra.float64_callbacks) r->cfg.float64_callbacks.push_back(std::move(cb));
        return r;
      }
    }
    auto r = std::make_shared<InstrumentRecord>();
    r->name = std::string(name);
    r->cfg = NewInstrumentConfig(o);
    r->kind = kind;
    r->monotonic = monotonic;
    r->is_float = is_float;
    r->observable = observable;
    // The meter and the instrument share the record, so Collect still reports it after the caller
    // has dropped the instrument.
    ms_->instruments.push_back(r);
    return r;
  }

  // Validates the name before touching any state, then wraps the shared record in a new Impl.
  // Asking twice gives two instrument objects that add to the same points.
  template <class Iface, class Impl>
  InstrumentResult<Iface> MakeSync(std::string_view name, const InstrumentOptions& o, MetricKind kind, bool monotonic,
                                   bool is_float) {
    if (Error e = ValidateInstrumentName(name)) return e;
    auto st = weak_.lock();
    if (!st) return NewError("meter provider is gone");
    auto rec = Record(st.get(), name, o, kind, monotonic, is_float, false);
    return std::shared_ptr<Iface>(std::make_shared<Impl>(std::move(st), std::move(rec)));
  }

  // Like MakeSync, but the instrument holds its record strongly and the state only as a raw owner
  // pointer, so keeping an observable doesn't keep the provider's state alive. Callbacks given as
  // options reach the record through Record.
  template <class Iface>
  InstrumentResult<Iface> MakeObs(std::string_view name, const InstrumentOptions& o, MetricKind kind, bool monotonic,
                                  bool is_float) {
    if (Error e = ValidateInstrumentName(name)) return e;
    auto st = weak_.lock();
    if (!st) return NewError("meter provider is gone");
    auto inst = std::make_shared<InMemObservable<Iface>>();
    inst->rec = Record(st.get(), name, o, kind, monotonic, is_float, true);
    inst->owner = st.get();
    return std::shared_ptr<Iface>(inst);
  }

  // Weak because the state owns this meter; a strong pointer would form a cycle and neither would
  // be freed.
  std::weak_ptr<State> weak_;
  // Points into the state, so it may be used only while a pointer locked from weak_ is held.
  State::MeterState* ms_;
};

// Handed to callbacks that belong to a single instrument, so they need not name it. It holds raw
// pointers and lives on Collect's stack, so a callback must not keep it.
class RecordObserver final : public Int64Observer, public Float64Observer {
 public:
  RecordObserver(State* st, InstrumentRecord* rec) : st_(st), rec_(rec) {}
  void Observe(int64_t v, const attribute::Set& attrs) override { st_->Observe(*rec_, v, attrs); }
  void Observe(double v, const attribute::Set& attrs) override { st_->Observe(*rec_, v, attrs); }

 private:
  State* st_;
  InstrumentRecord* rec_;
};

// Handed to callbacks from RegisterCallback, which name the instrument with each value. Values for
// instruments of another provider are silently dropped.
class MultiObserver final : public Observer {
 public:
  explicit MultiObserver(State* st) : st_(st) {}
  void ObserveInt64(const Int64Observable& inst, int64_t v, const attribute::Set& attrs) override {
    if (auto* r = Find(inst)) st_->Observe(*r, v, attrs);
  }
  void ObserveFloat64(const Float64Observable& inst, double v, const attribute::Set& attrs) override {
    if (auto* r = Find(inst)) st_->Observe(*r, v, attrs);
  }

 private:
  InstrumentRecord* Find(const Observable& inst) const {
    const auto* rec = dynamic_cast<const ObservableRecord*>(&inst);
    // The instrument is const, but the record behind its shared pointer isn't, so the observed
    // value can be stored.
    return (rec != nullptr && rec->owner == st_) ? rec->rec.get() : nullptr;
  }
  State* st_;
};

}  // namespace

const std::vector<double>& DefaultHistogramBoundaries() {
  // Built once on first use, which C++ makes thread-safe, and kept until the program ends, so
  // callers may hold the reference.
  static const std::vector<double> b = {0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
  return b;
}

// Scopes are searched in the order their meters were created. The result points into this object
// and must not outlive it.
const MetricData* CollectedMetrics::Find(std::string_view name) const {
  for (const auto& s : scopes) {
    for (const auto& m : s.metrics) {
      if (m.name == name) return &m;
    }
  }
  return nullptr;
}

const MetricData* CollectedMetrics::Find(std::string_view scope, std::string_view name) const {
  for (const auto& s : scopes) {
    // Several scopes may share a name and differ in version, schema or attributes, so the search
    // goes on when one of them lacks the metric.
    if (s.name != scope) continue;
    for (const auto& m : s.metrics) {
      if (m.name == name) return &m;
    }
  }
  return nullptr;
}

InMemoryMeterProvider::InMemoryMeterProvider() : state_(std::make_shared<State>()) {}
InMemoryMeterProvider::~InMemoryMeterProvider() = default;

std::shared_ptr<Meter> InMemoryMeterProvider::Meter(std::string_view name, const std::vector<MeterOption>& opts) {
  ScopeConfig sc = NewScopeConfig(opts);
  // Held from the search to the insertion, so that equal requests made at once can't create two
  // meters.
  std::lock_guard lock(state_->mu);
  for (const auto& m : state_->meters) {
    if (m->name == name && m->scope.version == sc.version && m->scope.schema_url == sc.schema_url &&
        m->scope.attributes == sc.attributes) {
      return m->meter;
    }
  }
  auto ms = std::make_unique<State::MeterState>();
  ms->name = std::string(name);
  ms->scope = std::move(sc);
  // The raw pointer stays good after the move below, which passes on ownership without moving the
  // entry itself.
  ms->meter = std::make_shared<InMemMeter>(state_, ms.get());
  state_->meters.push_back(std::move(ms));
  return state_->meters.back()->meter;
}

// Works in three phases: under mu it clears observable points and copies the callbacks, then it
// runs them without mu, then it reads all records under mu again. Synchronous values recorded
// while callbacks run are therefore included.
CollectedMetrics InMemoryMeterProvider::Collect(const Context& ctx) {
  State* st = state_.get();
  std::lock_guard collect(st->collect_mu);
  // Take the callbacks out of the lock: they record through the same lock.
  std::vector<std::pair<std::shared_ptr<InstrumentRecord>, InstrumentConfig>> per_instrument;
  std::vector<Callback> regs;
  {
    std::lock_guard lock(st->mu);
    if (!st->shutdown) {
      for (const auto& m : st->meters) {
        for (const auto& r : m->instruments) {
          // Only observable points are reset, so an attribute set that no callback reports this
          // time disappears. Synchronous values carry on: a counter that received 5 reads 5 again
          // in the next collection.
          if (!r->observable) continue;
          r->ints.clear();
          r->floats.clear();
          // Copying the configuration also copies its callbacks, so the loop below is unaffected
          // if another thread appends to or clears the originals.
          per_instrument.emplace_back(r, r->cfg);
        }
      }
      for (const auto& r : st->regs) regs.push_back(r.cb);
    }
  }
  std::vector<Error> errs;
  // Instrument callbacks run before registered ones, so a registered callback wins when both
  // report the same point. A failing callback doesn't stop the others.
  for (auto& [rec, cfg] : per_instrument) {
    RecordObserver obs(st, rec.get());
    for (const auto& cb : cfg.int64_callbacks) errs.push_back(cb(ctx, obs));
    for (const auto& cb : cfg.float64_callbacks) errs.push_back(cb(ctx, obs));
  }
  MultiObserver multi(st);
  for (const auto& cb : regs) errs.push_back(cb(ctx, multi));

  CollectedMetrics out;
  std::lock_guard lock(st->mu);
  // Replaced by each collection, so an earlier error doesn't linger.
  st->last_collect_error = Join(errs, "; ");
  // Tested a second time because Shutdown may have been called while the callbacks ran.
  if (st->shutdown) return out;
  for (const auto& m : st->meters) {
    ScopeMetrics sm{m->name, m->scope, {}};
    for (const auto& r : m->instruments) {
      MetricData md{r->name, r->cfg.description, r->cfg.unit, r->kind, r->monotonic, r->is_float, {}, {}, {}};
      for (const auto& [a, v] : r->ints) md.int_points.push_back({a, v});
      for (const auto& [a, v] : r->floats) md.float_points.push_back({a, v});
      for (const auto& [a, v] : r->hists) md.histogram_points.push_back(v);
      // An instrument without points is left out, but its scope is still listed, even with no
      // metrics at all.
      if (md.int_points.empty() && md.float_points.empty() && md.histogram_points.empty()) continue;
      sm.metrics.push_back(std::move(md));
    }
    out.scopes.push_back(std::move(sm));
  }
  return out;
}

Error InMemoryMeterProvider::LastCollectError() const {
  std::lock_guard lock(state_->mu);
  return state_->last_collect_error;
}

// Sets the flag and drops both kinds of callback under one lock, which also releases what they
// captured. Points stay in the records, but Collect no longer returns them. A second call changes
// nothing.
Error InMemoryMeterProvider::Shutdown() {
  std::lock_guard lock(state_->mu);
  state_->shutdown = true;
  state_->regs.clear();
  for (const auto& m : state_->meters) {
    for (const auto& r : m->instruments) {
      r->cfg.int64_callbacks.clear();
      r->cfg.float64_callbacks.clear();
    }
  }
  return Error();
}

// Tracing.

struct InMemoryTracerProvider::State {
  std::mutex mu;
  // Seeded afresh for each provider, so tests can't rely on fixed ids. Calls must hold mu, since
  // the generator isn't thread-safe.
  std::mt19937_64 rng{std::random_device{}()};
  std::vector<SpanData> ended;

  // Fills the id from 64-bit draws, low byte first: 16 bytes take two draws and 8 bytes take one.
  template <size_t N>
  std::array<uint8_t, N> NewID() {
    std::array<uint8_t, N> id{};
    std::lock_guard lock(mu);
    // Draws again if every byte is zero, because W3C Trace Context treats such an id as invalid.
    do {
      for (size_t i = 0; i < N; i += 8) {
        uint64_t r = rng();
        for (size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<uint8_t>(r >> (8 * j));
      }
    } while (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; }));
    return id;
  }
};

namespace {

using TState = InMemoryTracerProvider::State;

// A span under construction by the caller. Changes made after End are ignored, so the stored copy
// and the span don't diverge.
class InMemSpan final : public Span {
 public:
  InMemSpan(std::shared_ptr<TState> st, SpanData data) : st_(std::move(st)), data_(std::move(data)) {}
  void End() override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    // Taken while mu_ is held. Code that needs both locks must keep this order to avoid a
    // deadlock.
    std::lock_guard slock(st_->mu);
    st_->ended.push_back(data_);
  }
  bool IsRecording() const override {
    std::lock_guard lock(mu_);
    return !ended_;
  }
  // Needs no lock: the span context is set before construction and no method changes it.
  trace::SpanContext SpanContext() const override { return data_.span_context; }
  void SetName(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (!ended_) data_.name = std::string(name);
  }
  void SetAttributes(const std::vector<attribute::KeyValue>& attrs) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    for (const auto& kv : attrs) {
      auto it = std::find_if(data_.attributes.begin(), data_.attributes.end(),
                             [&](const attribute::KeyValue& e) { return e.Key == kv.Key; });
      // A known key is replaced in place and keeps its position: setting a=3 on a=1, b=2 gives
      // a=3, b=2.
      if (it != data_.attributes.end()) {
        *it = kv;
      } else {
        data_.attributes.push_back(kv);
      }
    }
  }
  void AddEvent(std::string_view name, const std::vector<attribute::KeyValue>& attrs) override {
    std::lock_guard lock(mu_);
    if (!ended_) data_.events.push_back({std::string(name), attrs});
  }
  void RecordError(const Error& err, const std::vector<attribute::KeyValue>& attrs) override {
    if (!err) return;
    std::vector<attribute::KeyValue> a = attrs;
    a.push_back(attribute::String("exception.message", err.Message()));
    // AddEvent takes mu_ itself, so this method must not hold it. The span's status is left as it
    // was; callers set it separately.
    AddEvent("exception", a);
  }
  void SetStatus(StatusCode code, std::string_view description) override {
    std::lock_guard lock(mu_);
    // Ok is final, so a later error can't replace it. Before that the latest call wins, and moving
    // from error to Ok also clears the description.
    if (ended_ || data_.status == StatusCode::kOk) return;
    data_.status = code;
    data_.status_description = code == StatusCode::kError ? std::string(description) : std::string();
  }

 private:
  std::shared_ptr<TState> st_;
  mutable std::mutex mu_;
  bool ended_ = false;
  SpanData data_;
};

class InMemTracer final : public Tracer {
 public:
  InMemTracer(std::shared_ptr<TState> st, std::string name, ScopeConfig scope)
      : st_(std::move(st)), name_(std::move(name)), scope_(std::move(scope)) {}
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& parent, std::string_view name,
                                                  const SpanStartOptions& opts) override {
    SpanData d;
    d.name = std::string(name);
    d.kind = opts.kind;
    d.scope_name = name_;
    d.scope = scope_;
    d.attributes = opts.attributes;
    // For a new root the parent stays empty, which leads to a fresh trace id below.
    if (!opts.new_root) d.parent = trace::SpanContextFromContext(parent);
    // A child takes over its parent's trace id, which ties the spans of one trace together; the
    // span id is new for each span.
    d.span_context.trace_id = d.parent.IsValid() ? d.parent.trace_id : st_->NewID<16>();
    d.span_context.span_id = st_->NewID<8>();
    // The sampled bit of W3C Trace Context, set whatever the parent's flags say, since every span
    // is recorded here.
    d.span_context.trace_flags = 1;
    d.span_context.trace_state = d.parent.trace_state;
    auto span = std::make_shared<InMemSpan>(st_, std::move(d));
    // The returned context carries the new span, so starting another span from it makes a child.
    return {ContextWithSpan(parent, span), span};
  }

 private:
  std::shared_ptr<TState> st_;
  std::string name_;
  ScopeConfig scope_;
};

}  // namespace

InMemoryTracerProvider::InMemoryTracerProvider() : state_(std::make_shared<State>()) {}

// Makes a new tracer on each call, unlike Meter, but all of them share one state and so one list
// of ended spans.
std::shared_ptr<Tracer> InMemoryTracerProvider::Tracer(std::string_view name, const std::vector<TracerOption>& opts) {
  return std::make_shared<InMemTracer>(state_, std::string(name), NewScopeConfig(opts));
}

// Returns a copy in the order the spans ended, so a child that ends first comes before its parent.
// Spans still open are missing.
std::vector<SpanData> InMemoryTracerProvider::Ended() const {
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

}  // namespace kes::telemetry
