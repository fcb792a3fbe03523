/*
 * Starts spans, collects their content and hands them to the processors when they end. A tracer
 * asks the sampler first and returns either a non-recording span or one that gathers its data
 * under its own mutex; ending that span passes a copy to each processor in the current list, on
 * the calling thread. Provider, tracers and recording spans share one State, which therefore
 * outlives the provider while any of them is left. Changes to the processor list take State's
 * mutex and publish a new list, so ending spans need no lock there. Once the shutdown flag is set,
 * nothing new is recorded or delivered.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include "core/internal/telemetrysdk/sdktrace/sdktrace.h"

namespace kes::sdktrace {

namespace attribute = telemetry::attribute;

using ProcessorList = std::vector<std::shared_ptr<SpanProcessor>>;

struct TracerProvider::State {
  // Resource, sampler and limits are written only in the provider's constructor, before a tracer
  // can share the state, so they are read without a lock.
  std::shared_ptr<const sdkresource::Resource> resource;
  std::shared_ptr<const Sampler> sampler;
  SpanLimits limits;
  // Goes from false to true once, with mu held. A relaxed read without mu is only an early exit;
  // code that changes the list reads it again under mu.
  std::atomic<bool> shutdown{false};
  // The current processors, read by every ending span without a lock; never null once built.
  std::atomic<const ProcessorList*> processors{nullptr};

  // Serialises registration, unregistration, ForceFlush and Shutdown.
  std::mutex mu;
  // Every list ever published (the last is the current one). A span may still be walking a replaced
  // list, so none is freed before the state itself; registrations are rare, so this stays small.
  std::vector<std::unique_ptr<const ProcessorList>> published;

  // Makes next the current list. Called with mu held (or before the state is shared).
  void Publish(ProcessorList next) {
    // The list is owned before its address is published. Growth of the vector moves the owning
    // pointers, not the lists, so addresses handed out earlier stay good.
    published.push_back(std::make_unique<const ProcessorList>(std::move(next)));
    // Release pairs with the acquire in Current(): a thread that sees the new pointer also sees
    // the finished list.
    processors.store(published.back().get(), std::memory_order_release);
  }
  const ProcessorList& Current() const { return *processors.load(std::memory_order_acquire); }
};

namespace {

using State = TracerProvider::State;

uint64_t NowNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A value cut to the length limit (texts and lists of texts).
attribute::Value Truncate(const attribute::Value& v, int limit) {
  // Must come before the cast, which would turn a negative limit into a huge size.
  if (limit < 0) return v;
  const size_t n = static_cast<size_t>(limit);
  if (v.Type() == attribute::Type::kString) {
    std::string s = v.AsString();
    // Past this check s[n] exists, so the loop below may look at the first byte to be cut off.
    // With the bytes 61 C3 A9 and limit 2, s[2] is a continuation byte, so the cut moves back to 1
    // and only "a" is left.
    if (s.size() <= n) return v;
    // Cut at a UTF-8 boundary.
    size_t cut = n;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return attribute::Value(attribute::Value::Storage(s.substr(0, cut)));
  }
  if (v.Type() == attribute::Type::kStringSlice) {
    std::vector<std::string> out = v.AsStringSlice();
    // The limit holds for each text on its own, not for the list as a whole.
    for (auto& s : out) {
      if (s.size() > n) {
        size_t cut = n;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        s.resize(cut);
      }
    }
    return attribute::Value(attribute::Value::Storage(std::move(out)));
  }
  return v;
}

// Sets attributes on a list bounded by count: an existing key is updated, a new key beyond the
// bound is dropped and counted.
void SetBounded(std::vector<attribute::KeyValue>& list, uint32_t& dropped, const std::vector<attribute::KeyValue>& kvs,
                int count_limit, int length_limit) {
  for (const auto& kv : kvs) {
    // An invalid pair is skipped without being counted as dropped.
    if (!kv.Valid()) continue;
    bool found = false;
    // The search comes before the bound check, so a key already present can still be updated when
    // the list is full.
    for (auto& e : list) {
      if (e.Key == kv.Key) {
        e.Value = Truncate(kv.Value, length_limit);
        found = true;
        break;
      }
    }
    if (found) continue;
    // A limit of 0 drops every new key. The count is of attempts: the same key refused twice adds
    // two.
    if (count_limit >= 0 && list.size() >= static_cast<size_t>(count_limit)) {
      ++dropped;
      continue;
    }
    list.push_back(attribute::KeyValue{kv.Key, Truncate(kv.Value, length_limit)});
  }
}

// A span that keeps what it is told until End. mu_ guards ended_ and the changing parts of data_;
// once ended_ is set, the setters leave the data as it is.
class RecordingSpan final : public telemetry::Span {
 public:
  RecordingSpan(std::shared_ptr<const State> st, std::shared_ptr<const sdkresource::InstrumentationScope> scope,
                SpanData data)
      : st_(std::move(st)), data_(std::move(data)) {
    data_.scope = std::move(scope);
    data_.resource = st_->resource;
  }

  // The first call wins and later ones return at once. The data is copied under the lock but the
  // processors run after it is released, so a processor that asks this span something does not
  // deadlock.
  void End() override {
    SpanData done;
    const ProcessorList* ps = nullptr;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      data_.end_time = NowNanos();
      if (st_->shutdown.load(std::memory_order_relaxed)) return;
      // Stays valid after the lock is released even if the list is replaced meanwhile: State frees
      // no published list, and this span holds State.
      ps = &st_->Current();
      if (ps->empty()) return;
      // A copy, not a move, because SpanContext() still reads data_ after the end.
      done = data_;
    }
    for (const auto& p : *ps) p->OnEnd(done);
  }
  bool IsRecording() const override {
    std::lock_guard lock(mu_);
    return !ended_;
  }
  // Needs no lock: the span context is set before the span is shared and never changes.
  trace::SpanContext SpanContext() const override { return data_.span_context; }
  void SetName(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (!ended_) data_.name = std::string(name);
  }
  void SetAttributes(const std::vector<attribute::KeyValue>& attrs) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    SetBounded(data_.attributes, data_.dropped_attributes, attrs, st_->limits.attribute_count,
               st_->limits.attribute_value_length);
  }
  void AddEvent(std::string_view name, const std::vector<attribute::KeyValue>& attrs) override {
    std::lock_guard lock(mu_);
    if (!ended_) AddEventLocked(name, attrs);
  }
  void RecordError(const Error& err, const std::vector<attribute::KeyValue>& attrs) override {
    if (!err) return;
    // The two standard keys come first. An attribute in attrs with the same key replaces the
    // value, and an event attribute limit of 1 keeps only exception.type.
    std::vector<attribute::KeyValue> all = {attribute::String("exception.type", "kes::Error"),
                                            attribute::String("exception.message", err.Message())};
    all.insert(all.end(), attrs.begin(), attrs.end());
    std::lock_guard lock(mu_);
    if (!ended_) AddEventLocked("exception", all);
  }
  // An error can still be replaced by a later error or by Ok, and Ok clears the description, which
  // is kept for errors only.
  void SetStatus(telemetry::StatusCode code, std::string_view description) override {
    std::lock_guard lock(mu_);
    if (ended_ || data_.status == telemetry::StatusCode::kOk) return;  // Ok is final
    if (code == telemetry::StatusCode::kUnset) return;
    data_.status = code;
    data_.status_description = code == telemetry::StatusCode::kError ? std::string(description) : "";
  }

 private:
  // The caller must hold mu_ and have checked ended_.
  void AddEventLocked(std::string_view name, const std::vector<attribute::KeyValue>& attrs) {
    const SpanLimits& l = st_->limits;
    // Zero is handled apart because the eviction below would otherwise erase from an empty list.
    if (l.event_count == 0) {
      ++data_.dropped_events;
      return;
    }
    Event ev;
    ev.name = std::string(name);
    ev.time = NowNanos();
    SetBounded(ev.attributes, ev.dropped_attributes, attrs, l.event_attribute_count, l.attribute_value_length);
    if (l.event_count > 0 && data_.events.size() >= static_cast<size_t>(l.event_count)) {
      // The oldest event gives way.
      data_.events.erase(data_.events.begin());
      ++data_.dropped_events;
    }
    data_.events.push_back(std::move(ev));
  }

  std::shared_ptr<const State> st_;
  mutable std::mutex mu_;
  bool ended_ = false;
  SpanData data_;
};

class TracerImpl final : public telemetry::Tracer {
 public:
  TracerImpl(std::shared_ptr<const State> st, std::shared_ptr<const sdkresource::InstrumentationScope> scope)
      : st_(std::move(st)), scope_(std::move(scope)) {}

  std::pair<Context, std::shared_ptr<telemetry::Span>> Start(const Context& parent, std::string_view name,
                                                             const telemetry::SpanStartOptions& opts) override {
    // With new_root the parent is ignored for the ids and for sampling, though the returned
    // context still derives from it.
    trace::SpanContext psc = opts.new_root ? trace::SpanContext() : trace::SpanContextFromContext(parent);
    trace::SpanContext sc;
    // The trace id must be settled before sampling, since a ratio sampler decides by it.
    sc.trace_id = psc.IsValid() ? psc.trace_id : NewTraceID();
    sc.span_id = NewSpanID();
    if (st_->shutdown.load(std::memory_order_relaxed)) {
      // After shutdown nothing records; the trace still continues through this span's context.
      sc.trace_flags = psc.trace_flags;
      sc.trace_state = psc.trace_state;
      auto span = telemetry::NewNonRecordingSpan(sc);
      return {telemetry::ContextWithSpan(parent, span), span};
    }
    SamplingResult r = st_->sampler->ShouldSample(SamplingParameters{psc, sc.trace_id, name, opts.kind, opts.attributes});
    // Only bit 0 is decided here, the parent's other flags pass through: 0x03 with a drop gives
    // 0x02. kRecordOnly also clears the bit, yet goes on to a recording span.
    sc.trace_flags = static_cast<uint8_t>((psc.trace_flags & ~1) | (r.decision == Decision::kRecordAndSample ? 1 : 0));
    // Comes from the sampler alone, so a sampler that wants the parent's trace state to continue
    // must return it.
    sc.trace_state = std::move(r.trace_state);
    if (r.decision == Decision::kDrop) {
      auto span = telemetry::NewNonRecordingSpan(sc);
      return {telemetry::ContextWithSpan(parent, span), span};
    }
    SpanData d;
    d.name = std::string(name);
    d.kind = opts.kind;
    d.span_context = sc;
    d.parent = psc;
    d.start_time = NowNanos();
    // The caller's attributes go in first and take the room under the limit; on an equal key the
    // sampler's value, set next, wins.
    SetBounded(d.attributes, d.dropped_attributes, opts.attributes, st_->limits.attribute_count,
               st_->limits.attribute_value_length);
    SetBounded(d.attributes, d.dropped_attributes, r.attributes, st_->limits.attribute_count,
               st_->limits.attribute_value_length);
    auto span = std::make_shared<RecordingSpan>(st_, scope_, std::move(d));
    return {telemetry::ContextWithSpan(parent, span), span};
  }

 private:
  std::shared_ptr<const State> st_;
  std::shared_ptr<const sdkresource::InstrumentationScope> scope_;
};

}  // namespace

TracerProvider::TracerProvider(TracerProviderOptions opts) : st_(std::make_shared<State>()) {
  st_->resource = std::make_shared<const sdkresource::Resource>(std::move(opts.resource));
  ProcessorList initial;
  for (auto& p : opts.processors) {
    if (p) initial.push_back(std::move(p));
  }
  // Publishes even an empty list, because Current() dereferences the pointer without a null check.
  st_->Publish(std::move(initial));
  st_->sampler = opts.sampler ? std::move(opts.sampler) : ParentBased(AlwaysSample());
  st_->limits = opts.limits;
}

// Tracers and spans that outlive the provider still hold State and find the shutdown flag set.
TracerProvider::~TracerProvider() { Shutdown(Context()).IgnoreError(); }

std::shared_ptr<telemetry::Tracer> TracerProvider::Tracer(std::string_view name,
                                                          const std::vector<telemetry::TracerOption>& opts) {
  telemetry::ScopeConfig sc = telemetry::NewScopeConfig(opts);
  auto scope = std::make_shared<const sdkresource::InstrumentationScope>(sdkresource::InstrumentationScope{
      std::string(name), std::move(sc.version), std::move(sc.schema_url), std::move(sc.attributes)});
  return std::make_shared<TracerImpl>(st_, std::move(scope));
}

// Registration, unregistration and ForceFlush look at the shutdown flag before locking too: a
// processor that Shutdown is stopping (under the lock) may call back into its provider.

void TracerProvider::RegisterSpanProcessor(std::shared_ptr<SpanProcessor> sp) {
  if (!sp || st_->shutdown.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(st_->mu);
  if (st_->shutdown.load(std::memory_order_relaxed)) return;
  const ProcessorList& cur = st_->Current();
  if (std::find(cur.begin(), cur.end(), sp) != cur.end()) return;
  // Works on a copy, since ending spans may be walking the current list at this moment.
  ProcessorList next(cur);
  next.push_back(std::move(sp));
  st_->Publish(std::move(next));
}

Error TracerProvider::UnregisterSpanProcessor(const std::shared_ptr<SpanProcessor>& sp) {
  if (!sp || st_->shutdown.load(std::memory_order_relaxed)) return Error();
  std::lock_guard lock(st_->mu);
  if (st_->shutdown.load(std::memory_order_relaxed)) return Error();
  const ProcessorList& cur = st_->Current();
  auto it = std::find(cur.begin(), cur.end(), sp);
  if (it == cur.end()) return Error();
  ProcessorList next;
  next.reserve(cur.size() - 1);
  next.insert(next.end(), cur.begin(), it);
  next.insert(next.end(), it + 1, cur.end());
  // The list without sp goes out before its Shutdown, so spans that load the list afterwards no
  // longer reach it. The lock is still held during that Shutdown.
  st_->Publish(std::move(next));
  return sp->Shutdown(Context());
}

Error TracerProvider::ForceFlush(const Context& ctx) {
  if (st_->shutdown.load(std::memory_order_relaxed)) return Error();  // no processor left
  std::lock_guard lock(st_->mu);
  std::vector<Error> errs;
  // An error does not stop the loop: the remaining processors are flushed too. The lock is held
  // throughout, so registration waits.
  for (const auto& p : st_->Current()) errs.push_back(p->ForceFlush(ctx));
  return Join(errs, "\n");
}

Error TracerProvider::Shutdown(const Context& ctx) {
  if (st_->shutdown.load(std::memory_order_relaxed)) return Error();
  std::lock_guard lock(st_->mu);
  // Two callers may both pass the first check; the exchange under the lock lets only one go on.
  // The flag is set before any processor is stopped, so a processor calling back returns early and
  // does not wait for the mutex this thread holds.
  if (st_->shutdown.exchange(true)) return Error();
  // Spans ending from now on see no processor.
  const ProcessorList& cur = st_->Current();
  st_->Publish({});
  std::vector<Error> errs;
  // cur still refers to the replaced list, which Publish keeps alive.
  for (const auto& p : cur) errs.push_back(p->Shutdown(ctx));
  return Join(errs, "\n");
}

}  // namespace kes::sdktrace
