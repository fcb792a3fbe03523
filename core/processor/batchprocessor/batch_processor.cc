#include "core/processor/batchprocessor/batch_processor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "core/client/client.h"
#include "core/client/lower.h"
#include "core/consumer/consumererror/consumererror.h"
#include "core/log/field.h"
#include "core/log/logger.h"
#include "core/telemetryapi/attribute.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/ptrace/traces.h"
#include "core/pdata/xpdata/pref/pref.h"
#include "core/processor/batchprocessor/internal/metadata/telemetry.h"
#include "core/processor/batchprocessor/shard_pool.h"
#include "core/processor/batchprocessor/split.h"

namespace kes::batchprocessor {

const Error& errTooManyBatchers() {
  static const Error e = NewError("too many batcher metadata-value combinations");
  return e;
}

const Error& errShutdown() {
  static const Error e = NewError("batch processor is shut down");
  return e;
}

namespace {

namespace attr = telemetry::attribute;

// What differs between the three signals.
struct TracesSignal {
  using Data = ptrace::Traces;
  using Next = consumer::Traces;
  using Processor = processor::Traces;
  static Data New() { return ptrace::NewTraces(); }
  static int64_t Count(const Data& d) { return d.SpanCount(); }
  static void MoveAppend(const Data& from, const Data& to) { from.ResourceSpans().MoveAndAppendTo(to.ResourceSpans()); }
  static Data Split(int64_t n, const Data& d) { return splitTraces(n, d); }
  static int64_t SizeBytes(const Data& d) { return ptrace::ProtoMarshaler().TracesSize(d); }
  static Error Export(Next& next, const Context& ctx, const Data& d) { return next.ConsumeTraces(ctx, d); }
  static void Ref(const Data& d) { xpdata::pref::RefTraces(d); }
  static void Unref(const Data& d) { xpdata::pref::UnrefTraces(d); }
};

struct MetricsSignal {
  using Data = pmetric::Metrics;
  using Next = consumer::Metrics;
  using Processor = processor::Metrics;
  static Data New() { return pmetric::NewMetrics(); }
  static int64_t Count(const Data& d) { return d.DataPointCount(); }
  static void MoveAppend(const Data& from, const Data& to) {
    from.ResourceMetrics().MoveAndAppendTo(to.ResourceMetrics());
  }
  static Data Split(int64_t n, const Data& d) { return splitMetrics(n, d); }
  static int64_t SizeBytes(const Data& d) { return pmetric::ProtoMarshaler().MetricsSize(d); }
  static Error Export(Next& next, const Context& ctx, const Data& d) { return next.ConsumeMetrics(ctx, d); }
  static void Ref(const Data& d) { xpdata::pref::RefMetrics(d); }
  static void Unref(const Data& d) { xpdata::pref::UnrefMetrics(d); }
};

struct LogsSignal {
  using Data = plog::Logs;
  using Next = consumer::Logs;
  using Processor = processor::Logs;
  static Data New() { return plog::NewLogs(); }
  static int64_t Count(const Data& d) { return d.LogRecordCount(); }
  static void MoveAppend(const Data& from, const Data& to) { from.ResourceLogs().MoveAndAppendTo(to.ResourceLogs()); }
  static Data Split(int64_t n, const Data& d) { return splitLogs(n, d); }
  static int64_t SizeBytes(const Data& d) { return plog::ProtoMarshaler().LogsSize(d); }
  static Error Export(Next& next, const Context& ctx, const Data& d) { return next.ConsumeLogs(ctx, d); }
  static void Ref(const Data& d) { xpdata::pref::RefLogs(d); }
  static void Unref(const Data& d) { xpdata::pref::UnrefLogs(d); }
};

enum class trigger { kSize, kTimeout };

struct batchProcessorTelemetry {
  Context exportCtx;
  attr::Set processorAttr;
  std::shared_ptr<metadata::TelemetryBuilder> telemetryBuilder;

  void record(trigger t, int64_t sent, int64_t bytes) const {
    metadata::TelemetryBuilder& tb = *telemetryBuilder;
    if (t == trigger::kSize) {
      tb.ProcessorBatchBatchSizeTriggerSend->Add(exportCtx, 1, processorAttr);
    } else {
      tb.ProcessorBatchTimeoutTriggerSend->Add(exportCtx, 1, processorAttr);
    }
    tb.ProcessorBatchBatchSendSize->Record(exportCtx, sent, processorAttr);
    tb.ProcessorBatchBatchSendSizeBytes->Record(exportCtx, bytes, processorAttr);
  }
};

// What every shard of one processor shares.
template <class S>
struct processorCore {
  log::Logger logger;
  int64_t sendBatchSize = 0;
  int64_t sendBatchMaxSize = 0;
  std::shared_ptr<typename S::Next> next;
  batchProcessorTelemetry telemetry;
};

// The pending batch of one shard; touched only by the worker running the shard.
template <class S>
class batch {
 public:
  batch() : data_(S::New()) {}

  int64_t itemCount() const { return count_; }

  // Moves the container's resource entries to the end of the pending container (an empty pending
  // list takes the incoming one over) and releases the consume call's reference.
  void add(const typename S::Data& d) {
    const int64_t n = S::Count(d);
    if (n > 0) {
      count_ += n;
      S::MoveAppend(d, data_);
    }
    S::Unref(d);
  }

  // The first maxSize items when maxSize is positive and below the count; otherwise all of them.
  std::pair<int64_t, typename S::Data> split(int64_t maxSize) {
    if (maxSize > 0 && maxSize < count_) {
      count_ -= maxSize;
      return {maxSize, S::Split(maxSize, data_)};
    }
    std::pair<int64_t, typename S::Data> out{count_, std::move(data_)};
    data_ = S::New();
    count_ = 0;
    return out;
  }

 private:
  typename S::Data data_;
  int64_t count_ = 0;
};

template <class S>
class shard final : public ShardBase {
 public:
  // Containers handled per run before the shard yields its worker to other shards.
  static constexpr int kStepsPerRun = 16;

  shard(ShardPool& pool, std::shared_ptr<const processorCore<S>> core, std::chrono::nanoseconds timer,
        client::Metadata md, size_t capacity)
      : ShardBase(pool, timer), core_(std::move(core)), capacity_(capacity > 0 ? capacity : 1) {
    client::Info info;
    info.Metadata = std::move(md);
    exportCtx_ = client::NewContext(Context::Background(), std::move(info));
  }

  // Starts the shard's timer.
  void start() {
    std::lock_guard lock(mu_);
    resetTimerLocked();
  }

  // Queues the container, waiting while the queue is full. The caller's reference is released
  // here when the container is refused, else when it enters the batch.
  Error consume(const typename S::Data& d) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return queue_.size() < capacity_ || closed_; });
    if (closed_) {
      lock.unlock();
      S::Unref(d);
      return errShutdown();
    }
    queue_.push_back(d);
    scheduleAndUnlock(lock);
    return Error();
  }

  const Context& exportCtx() const { return exportCtx_; }

  void Run() override {
    for (int step = 0; step < kStepsPerRun; ++step) {
      std::unique_lock lock(mu_);
      if (!queue_.empty()) {
        typename S::Data d = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        notFull_.notify_one();
        processItem(d);
        continue;
      }
      if (timer_fired_) {
        timer_fired_ = false;
        lock.unlock();
        if (batch_.itemCount() > 0) sendItems(trigger::kTimeout);
        pending_.store(batch_.itemCount(), std::memory_order_relaxed);
        lock.lock();
        resetTimerLocked();
        continue;
      }
      if (flush_) {
        // Nothing is queued: close, then send what is pending.
        flush_ = false;
        closed_ = true;
        lock.unlock();
        notFull_.notify_all();
        while (batch_.itemCount() > 0) sendItems(trigger::kTimeout);
        pending_.store(0, std::memory_order_relaxed);
        lock.lock();
      }
      scheduled_ = false;
      return;
    }
    // Out of steps: keep scheduled_ and wait behind the other ready shards.
    pool_.Schedule(shared_from_this());
  }

 private:
  bool idleLocked() const override { return queue_.empty() && pending_.load(std::memory_order_relaxed) == 0; }

  void processItem(const typename S::Data& d) {
    batch_.add(d);
    bool sent = false;
    while (batch_.itemCount() > 0 && (!hasTimer() || batch_.itemCount() >= core_->sendBatchSize)) {
      sendItems(trigger::kSize);
      sent = true;
    }
    pending_.store(batch_.itemCount(), std::memory_order_relaxed);
    if (sent && hasTimer()) {
      std::lock_guard lock(mu_);
      resetTimerLocked();
    }
  }

  void sendItems(trigger t) {
    auto [sent, data] = batch_.split(core_->sendBatchMaxSize);
    const batchProcessorTelemetry& tel = core_->telemetry;
    int64_t bytes = 0;
    if (tel.telemetryBuilder->ProcessorBatchBatchSendSizeBytes->Enabled(tel.exportCtx)) bytes = S::SizeBytes(data);
    if (Error err = S::Export(*core_->next, exportCtx_, data)) {
      core_->logger.Warn("Sender failed", log::Err(err));
      return;
    }
    tel.record(t, sent, bytes);
  }

  std::shared_ptr<const processorCore<S>> core_;
  Context exportCtx_;
  const size_t capacity_;
  std::deque<typename S::Data> queue_;  // guarded by mu_
  std::condition_variable notFull_;
  batch<S> batch_;
  // The pending batch's item count, for the timer thread's idle test.
  std::atomic<int64_t> pending_{0};
};

template <class S>
class batcher {
 public:
  virtual ~batcher() = default;
  virtual Error consume(const Context& ctx, const typename S::Data& d) = 0;
  virtual int64_t currentMetadataCardinality() const = 0;
  virtual void start() = 0;
  // Refuses new shards and asks every shard for its final flush.
  virtual void flushAll() = 0;
};

template <class S>
class singleShardBatcher final : public batcher<S> {
 public:
  explicit singleShardBatcher(std::shared_ptr<shard<S>> s) : single_(std::move(s)) {}
  Error consume(const Context&, const typename S::Data& d) override { return single_->consume(d); }
  int64_t currentMetadataCardinality() const override { return 1; }
  void start() override { single_->start(); }
  void flushAll() override { single_->RequestFlush(); }

 private:
  std::shared_ptr<shard<S>> single_;
};

// The shard key: every configured key with its values, a single value told apart from a list.
// Values are length-prefixed, so distinct combinations never share a key.
std::string shardKey(const std::vector<std::vector<std::string>>& values) {
  std::string key;
  for (const auto& vs : values) {
    key.push_back(vs.size() == 1 ? 'S' : 'L');
    key.append(std::to_string(vs.size())).push_back(':');
    for (const auto& v : vs) key.append(std::to_string(v.size())).append(":").append(v);
  }
  return key;
}

template <class S>
class multiShardBatcher final : public batcher<S> {
 public:
  using MakeShard = std::function<std::shared_ptr<shard<S>>(client::Metadata)>;

  multiShardBatcher(std::vector<std::string> keys, int64_t limit, MakeShard make,
                    std::shared_ptr<std::atomic<int64_t>> size)
      : metadataKeys_(std::move(keys)), metadataLimit_(limit), make_(std::move(make)), size_(std::move(size)) {}

  Error consume(const Context& ctx, const typename S::Data& d) override {
    const client::Info info = client::FromContext(ctx);
    std::vector<std::vector<std::string>> values;
    values.reserve(metadataKeys_.size());
    for (const std::string& k : metadataKeys_) values.push_back(info.Metadata.Get(k));
    const std::string key = shardKey(values);

    std::shared_ptr<shard<S>> s;
    {
      std::shared_lock lock(mapMu_);
      if (auto it = batchers_.find(key); it != batchers_.end()) s = it->second;
    }
    if (s == nullptr) {
      std::unique_lock lock(lock_);
      if (closed_) {
        lock.unlock();
        S::Unref(d);
        return errShutdown();
      }
      {
        std::shared_lock mlock(mapMu_);
        if (auto it = batchers_.find(key); it != batchers_.end()) s = it->second;
      }
      if (s == nullptr) {
        if (metadataLimit_ != 0 && size_->load() >= metadataLimit_) {
          lock.unlock();
          S::Unref(d);
          return consumererror::NewPermanent(errTooManyBatchers());
        }
        client::MetadataMap md;
        for (size_t i = 0; i < metadataKeys_.size(); ++i) md.emplace(metadataKeys_[i], std::move(values[i]));
        s = make_(client::NewMetadata(std::move(md)));
        {
          std::unique_lock mlock(mapMu_);
          batchers_.emplace(key, s);
        }
        s->start();
        size_->fetch_add(1);
      }
    }
    return s->consume(d);
  }

  int64_t currentMetadataCardinality() const override {
    std::lock_guard lock(lock_);
    return size_->load();
  }

  void start() override {}

  void flushAll() override {
    std::lock_guard lock(lock_);
    closed_ = true;
    std::shared_lock mlock(mapMu_);
    for (auto& [k, s] : batchers_) s->RequestFlush();
  }

 private:
  const std::vector<std::string> metadataKeys_;  // lower-cased, sorted
  const int64_t metadataLimit_;
  MakeShard make_;
  // The shards by key: read under a shared lock by every consume call; written only while lock_
  // is held, when a new shard is made.
  mutable std::shared_mutex mapMu_;
  std::unordered_map<std::string, std::shared_ptr<shard<S>>> batchers_;
  mutable std::mutex lock_;  // over making shards, size_ and closed_
  std::shared_ptr<std::atomic<int64_t>> size_;
  bool closed_ = false;
};

// The engine shared by the three signals: its shards, their pool and the batcher.
template <class S>
class batchProcessor {
 public:
  static Result<std::shared_ptr<batchProcessor>> New(const processor::Settings& set,
                                                     std::shared_ptr<typename S::Next> next, const Config& cfg) {
    auto core = std::make_shared<processorCore<S>>();
    core->logger = set.Logger;
    core->sendBatchSize = static_cast<int64_t>(cfg.SendBatchSize);
    core->sendBatchMaxSize = static_cast<int64_t>(cfg.SendBatchMaxSize);
    core->next = std::move(next);

    std::vector<std::string> keys;
    keys.reserve(cfg.MetadataKeys.size());
    for (const std::string& k : cfg.MetadataKeys) keys.push_back(client::ToLower(k));
    std::sort(keys.begin(), keys.end());
    const bool single = keys.empty();

    // newBatchProcessorTelemetry
    core->telemetry.processorAttr = attr::NewSet({attr::String("processor", set.ID.String())});
    auto tb_result = metadata::NewTelemetryBuilder(set);
    if (!tb_result.ok()) return Wrap(tb_result.error(), "error creating batch processor telemetry");
    auto tb = std::move(tb_result).value();
    core->telemetry.telemetryBuilder = tb;

    const bool hasTimer = cfg.Timeout > std::chrono::nanoseconds::zero() && cfg.SendBatchSize > 0;
    const std::chrono::nanoseconds timer = hasTimer ? cfg.Timeout : std::chrono::nanoseconds::zero();
    const size_t workers = single ? 1 : std::min(AvailableCPUs(), kMaxShardWorkers);
    auto p = std::shared_ptr<batchProcessor>(new batchProcessor(core, workers));
    auto size = std::make_shared<std::atomic<int64_t>>(0);
    ShardPool* pool = p->pool_.get();
    std::shared_ptr<const processorCore<S>> pcore = core;
    auto make = [pool, pcore, timer](client::Metadata md) {
      return std::make_shared<shard<S>>(*pool, pcore, timer, std::move(md), AvailableCPUs());
    };
    if (single) {
      p->batcher_ = std::make_unique<singleShardBatcher<S>>(make(client::Metadata()));
    } else {
      p->batcher_ = std::make_unique<multiShardBatcher<S>>(
          std::move(keys), static_cast<int64_t>(cfg.MetadataCardinalityLimit), make, size);
    }
    // The callback outlives the processor (until the meter provider ends it), so it holds only
    // the shard count.
    if (Error err = tb->RegisterProcessorBatchMetadataCardinalityCallback(
            [size, single, attrs = core->telemetry.processorAttr](const Context&,
                                                                  telemetry::Int64Observer& o) -> Error {
              o.Observe(single ? 1 : size->load(), attrs);
              return Error();
            })) {
      return Wrap(err, "error creating batch processor telemetry");
    }
    return p;
  }

  ~batchProcessor() { stop(); }

  Error consume(const Context& ctx, const typename S::Data& d) {
    S::Ref(d);
    return batcher_->consume(ctx, d);
  }

  Error Start() {
    std::lock_guard lock(lifecycleMu_);
    if (started_ || stopped_) return Error();
    started_ = true;
    pool_->Start();
    batcher_->start();
    return Error();
  }

  Error Shutdown() {
    stop();
    return Error();
  }

  size_t WorkerCount() const { return pool_->WorkerCount(); }
  int64_t CurrentMetadataCardinality() const { return batcher_->currentMetadataCardinality(); }

 private:
  batchProcessor(std::shared_ptr<const processorCore<S>> core, size_t workers)
      : core_(std::move(core)), pool_(std::make_unique<ShardPool>(workers)) {}

  // Every shard handles what is queued and sends what is pending; the threads are joined.
  void stop() {
    std::lock_guard lock(lifecycleMu_);
    if (stopped_) return;
    stopped_ = true;
    batcher_->flushAll();
    pool_->Drain();
  }

  std::shared_ptr<const processorCore<S>> core_;
  std::unique_ptr<ShardPool> pool_;
  std::unique_ptr<batcher<S>> batcher_;
  std::mutex lifecycleMu_;
  bool started_ = false;
  bool stopped_ = false;
};

// The signal wrappers: the processor contract over the engine.
template <class S, class Base>
class signalBatchProcessor : public Base, public Inspectable {
 public:
  explicit signalBatchProcessor(std::shared_ptr<batchProcessor<S>> bp) : bp_(std::move(bp)) {}
  consumer::Capabilities Capabilities() const override { return consumer::Capabilities{.MutatesData = true}; }
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return bp_->Start(); }
  Error Shutdown(const Context&) override { return bp_->Shutdown(); }
  size_t WorkerCount() const override { return bp_->WorkerCount(); }
  int64_t CurrentMetadataCardinality() const override { return bp_->CurrentMetadataCardinality(); }

 protected:
  std::shared_ptr<batchProcessor<S>> bp_;
};

class tracesBatchProcessor final : public signalBatchProcessor<TracesSignal, processor::Traces> {
 public:
  using signalBatchProcessor::signalBatchProcessor;
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override { return bp_->consume(ctx, td); }
};

class metricsBatchProcessor final : public signalBatchProcessor<MetricsSignal, processor::Metrics> {
 public:
  using signalBatchProcessor::signalBatchProcessor;
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) override { return bp_->consume(ctx, md); }
};

class logsBatchProcessor final : public signalBatchProcessor<LogsSignal, processor::Logs> {
 public:
  using signalBatchProcessor::signalBatchProcessor;
  Error ConsumeLogs(const Context& ctx, const plog::Logs& ld) override { return bp_->consume(ctx, ld); }
};

template <class W, class S, class R>
Result<std::shared_ptr<R>> wrap(const processor::Settings& set, std::shared_ptr<typename S::Next> next,
                                const Config& cfg) {
  auto bp = batchProcessor<S>::New(set, std::move(next), cfg);
  if (!bp.ok()) return bp.error();
  return std::shared_ptr<R>(std::make_shared<W>(std::move(bp).value()));
}

}  // namespace

Result<std::shared_ptr<processor::Traces>> newTracesBatchProcessor(const processor::Settings& set,
                                                                   std::shared_ptr<consumer::Traces> next,
                                                                   const Config& cfg) {
  return wrap<tracesBatchProcessor, TracesSignal, processor::Traces>(set, std::move(next), cfg);
}

Result<std::shared_ptr<processor::Metrics>> newMetricsBatchProcessor(const processor::Settings& set,
                                                                     std::shared_ptr<consumer::Metrics> next,
                                                                     const Config& cfg) {
  return wrap<metricsBatchProcessor, MetricsSignal, processor::Metrics>(set, std::move(next), cfg);
}

Result<std::shared_ptr<processor::Logs>> newLogsBatchProcessor(const processor::Settings& set,
                                                               std::shared_ptr<consumer::Logs> next,
                                                               const Config& cfg) {
  return wrap<logsBatchProcessor, LogsSignal, processor::Logs>(set, std::move(next), cfg);
}

}  // namespace kes::batchprocessor
