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
#include "core/consumer/signal.h"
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

const Error& ErrTooManyBatchers() {
  static const Error e = NewError("too many batcher metadata-value combinations");
  return e;
}

const Error& ErrShutdown() {
  static const Error e = NewError("batch processor is shut down");
  return e;
}

namespace {

namespace attr = telemetry::attribute;

// What the batch processor adds to the signal traits.
struct TracesSignal : consumer::SignalTraits<ptrace::Traces> {
  using Processor = processor::Traces;
  static void MoveAppend(const Data& from, const Data& to) { from.ResourceSpans().MoveAndAppendTo(to.ResourceSpans()); }
  static Data Split(int64_t n, const Data& d) { return SplitTraces(n, d); }
  static int64_t SizeBytes(const Data& d) { return ptrace::ProtoMarshaler().TracesSize(d); }
};

struct MetricsSignal : consumer::SignalTraits<pmetric::Metrics> {
  using Processor = processor::Metrics;
  static void MoveAppend(const Data& from, const Data& to) {
    from.ResourceMetrics().MoveAndAppendTo(to.ResourceMetrics());
  }
  static Data Split(int64_t n, const Data& d) { return SplitMetrics(n, d); }
  static int64_t SizeBytes(const Data& d) { return pmetric::ProtoMarshaler().MetricsSize(d); }
};

struct LogsSignal : consumer::SignalTraits<plog::Logs> {
  using Processor = processor::Logs;
  static void MoveAppend(const Data& from, const Data& to) { from.ResourceLogs().MoveAndAppendTo(to.ResourceLogs()); }
  static Data Split(int64_t n, const Data& d) { return SplitLogs(n, d); }
  static int64_t SizeBytes(const Data& d) { return plog::ProtoMarshaler().LogsSize(d); }
};

enum class Trigger { kSize, kTimeout };

struct BatchProcessorTelemetry {
  Context export_ctx;
  attr::Set processor_attr;
  std::shared_ptr<metadata::TelemetryBuilder> telemetry_builder;

  void Record(Trigger t, int64_t sent, int64_t bytes) const {
    metadata::TelemetryBuilder& tb = *telemetry_builder;
    if (t == Trigger::kSize) {
      tb.ProcessorBatchBatchSizeTriggerSend->Add(export_ctx, 1, processor_attr);
    } else {
      tb.ProcessorBatchTimeoutTriggerSend->Add(export_ctx, 1, processor_attr);
    }
    tb.ProcessorBatchBatchSendSize->Record(export_ctx, sent, processor_attr);
    tb.ProcessorBatchBatchSendSizeBytes->Record(export_ctx, bytes, processor_attr);
  }
};

// What every shard of one processor shares.
template <class S>
struct ProcessorCore {
  log::Logger logger;
  int64_t send_batch_size = 0;
  int64_t send_batch_max_size = 0;
  std::shared_ptr<typename S::Consumer> next;
  BatchProcessorTelemetry telemetry;
};

// The pending batch of one shard; touched only by the worker running the shard.
template <class S>
class Batch {
 public:
  Batch() : data_(S::New()) {}

  int64_t ItemCount() const { return count_; }

  // Moves the container's resource entries to the end of the pending container (an empty pending
  // list takes the incoming one over) and releases the consume call's reference.
  void Add(const typename S::Data& d) {
    const int64_t n = S::ItemCount(d);
    if (n > 0) {
      count_ += n;
      S::MoveAppend(d, data_);
    }
    S::Unref(d);
  }

  // The first max_size items when max_size is positive and below the count; otherwise all of them.
  std::pair<int64_t, typename S::Data> Split(int64_t max_size) {
    if (max_size > 0 && max_size < count_) {
      count_ -= max_size;
      return {max_size, S::Split(max_size, data_)};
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
class Shard final : public ShardBase {
 public:
  // Containers handled per run before the shard yields its worker to other shards.
  static constexpr int kStepsPerRun = 16;

  Shard(ShardPool& pool, std::shared_ptr<const ProcessorCore<S>> core, std::chrono::nanoseconds timer,
        client::Metadata md, size_t capacity)
      : ShardBase(pool, timer), core_(std::move(core)), capacity_(capacity > 0 ? capacity : 1) {
    client::Info info;
    info.Metadata = std::move(md);
    export_ctx_ = client::NewContext(Context::Background(), std::move(info));
  }

  // Starts the shard's timer.
  void Start() {
    std::lock_guard lock(mu_);
    ResetTimerLocked();
  }

  // Queues the container, waiting while the queue is full. The caller's reference is released
  // here when the container is refused, else when it enters the batch.
  Error Consume(const typename S::Data& d) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return queue_.size() < capacity_ || closed_; });
    if (closed_) {
      lock.unlock();
      S::Unref(d);
      return ErrShutdown();
    }
    if (!scheduled_ && queue_.empty()) {
      // No worker runs the shard and nothing waits: the container goes into the batch on this
      // thread, and a worker is woken only when a send is due (a full batch, an expiry or the
      // final flush arriving meanwhile). Claiming the shard (scheduled_) keeps workers and other
      // callers out until then; they queue behind, in order.
      scheduled_ = true;
      lock.unlock();
      batch_.Add(d);
      pending_.store(batch_.ItemCount(), std::memory_order_relaxed);
      const bool due = SendDue();
      lock.lock();
      if (due || !queue_.empty() || timer_fired_ || flush_) {
        lock.unlock();
        pool_.Schedule(shared_from_this());  // still claimed: the worker takes over
      } else {
        scheduled_ = false;
      }
      return Error();
    }
    queue_.push_back(d);
    ScheduleAndUnlock(lock);
    return Error();
  }

  const Context& ExportCtx() const { return export_ctx_; }

  void Run() override {
    // A batch filled by a consuming thread is sent here.
    if (SendDue()) SendWhileDue();
    for (int step = 0; step < kStepsPerRun; ++step) {
      std::unique_lock lock(mu_);
      if (!queue_.empty()) {
        typename S::Data d = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        not_full_.notify_one();
        ProcessItem(d);
        continue;
      }
      if (timer_fired_) {
        timer_fired_ = false;
        lock.unlock();
        if (batch_.ItemCount() > 0) SendItems(Trigger::kTimeout);
        pending_.store(batch_.ItemCount(), std::memory_order_relaxed);
        lock.lock();
        ResetTimerLocked();
        continue;
      }
      if (flush_) {
        // Nothing is queued: close, then send what is pending.
        flush_ = false;
        closed_ = true;
        lock.unlock();
        not_full_.notify_all();
        while (batch_.ItemCount() > 0) SendItems(Trigger::kTimeout);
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
  bool IdleLocked() const override { return queue_.empty() && pending_.load(std::memory_order_relaxed) == 0; }

  void ProcessItem(const typename S::Data& d) {
    batch_.Add(d);
    SendWhileDue();
  }

  // Whether the pending batch is to be sent now rather than at the timer's expiry.
  bool SendDue() const {
    return batch_.ItemCount() > 0 && (!HasTimer() || batch_.ItemCount() >= core_->send_batch_size);
  }

  void SendWhileDue() {
    bool sent = false;
    while (SendDue()) {
      SendItems(Trigger::kSize);
      sent = true;
    }
    pending_.store(batch_.ItemCount(), std::memory_order_relaxed);
    if (sent && HasTimer()) {
      std::lock_guard lock(mu_);
      ResetTimerLocked();
    }
  }

  void SendItems(Trigger t) {
    auto [sent, data] = batch_.Split(core_->send_batch_max_size);
    const BatchProcessorTelemetry& tel = core_->telemetry;
    int64_t bytes = 0;
    if (tel.telemetry_builder->ProcessorBatchBatchSendSizeBytes->Enabled(tel.export_ctx)) bytes = S::SizeBytes(data);
    if (Error err = S::Consume(*core_->next, export_ctx_, data)) {
      core_->logger.Warn("Sender failed", log::Err(err));
      return;
    }
    tel.Record(t, sent, bytes);
  }

  std::shared_ptr<const ProcessorCore<S>> core_;
  Context export_ctx_;
  const size_t capacity_;
  std::deque<typename S::Data> queue_;  // guarded by mu_
  std::condition_variable not_full_;
  Batch<S> batch_;
  // The pending batch's item count, for the timer thread's idle test.
  std::atomic<int64_t> pending_{0};
};

template <class S>
class Batcher {
 public:
  virtual ~Batcher() = default;
  virtual Error Consume(const Context& ctx, const typename S::Data& d) = 0;
  virtual int64_t CurrentMetadataCardinality() const = 0;
  virtual void Start() = 0;
  // Refuses new shards and asks every shard for its final flush.
  virtual void FlushAll() = 0;
};

template <class S>
class SingleShardBatcher final : public Batcher<S> {
 public:
  explicit SingleShardBatcher(std::shared_ptr<Shard<S>> s) : single_(std::move(s)) {}
  Error Consume(const Context&, const typename S::Data& d) override { return single_->Consume(d); }
  int64_t CurrentMetadataCardinality() const override { return 1; }
  void Start() override { single_->Start(); }
  void FlushAll() override { single_->RequestFlush(); }

 private:
  std::shared_ptr<Shard<S>> single_;
};

// The shard key: every configured key with its values, a single value told apart from a list.
// Values are length-prefixed, so distinct combinations never share a key.
std::string ShardKey(const std::vector<std::vector<std::string>>& values) {
  std::string key;
  for (const auto& vs : values) {
    key.push_back(vs.size() == 1 ? 'S' : 'L');
    key.append(std::to_string(vs.size())).push_back(':');
    for (const auto& v : vs) key.append(std::to_string(v.size())).append(":").append(v);
  }
  return key;
}

template <class S>
class MultiShardBatcher final : public Batcher<S> {
 public:
  using MakeShard = std::function<std::shared_ptr<Shard<S>>(client::Metadata)>;

  MultiShardBatcher(std::vector<std::string> keys, int64_t limit, MakeShard make,
                    std::shared_ptr<std::atomic<int64_t>> size)
      : metadata_keys_(std::move(keys)), metadata_limit_(limit), make_(std::move(make)), size_(std::move(size)) {}

  Error Consume(const Context& ctx, const typename S::Data& d) override {
    const client::Info info = client::FromContext(ctx);
    std::vector<std::vector<std::string>> values;
    values.reserve(metadata_keys_.size());
    for (const std::string& k : metadata_keys_) values.push_back(info.Metadata.Get(k));
    const std::string key = ShardKey(values);

    std::shared_ptr<Shard<S>> s;
    {
      std::shared_lock lock(map_mu_);
      if (auto it = batchers_.find(key); it != batchers_.end()) s = it->second;
    }
    if (s == nullptr) {
      std::unique_lock lock(lock_);
      if (closed_) {
        lock.unlock();
        S::Unref(d);
        return ErrShutdown();
      }
      {
        std::shared_lock mlock(map_mu_);
        if (auto it = batchers_.find(key); it != batchers_.end()) s = it->second;
      }
      if (s == nullptr) {
        if (metadata_limit_ != 0 && size_->load() >= metadata_limit_) {
          lock.unlock();
          S::Unref(d);
          return consumererror::NewPermanent(ErrTooManyBatchers());
        }
        client::MetadataMap md;
        for (size_t i = 0; i < metadata_keys_.size(); ++i) md.emplace(metadata_keys_[i], std::move(values[i]));
        s = make_(client::NewMetadata(std::move(md)));
        {
          std::unique_lock mlock(map_mu_);
          batchers_.emplace(key, s);
        }
        s->Start();
        size_->fetch_add(1);
      }
    }
    return s->Consume(d);
  }

  int64_t CurrentMetadataCardinality() const override {
    std::lock_guard lock(lock_);
    return size_->load();
  }

  void Start() override {}

  void FlushAll() override {
    std::lock_guard lock(lock_);
    closed_ = true;
    std::shared_lock mlock(map_mu_);
    for (auto& [k, s] : batchers_) s->RequestFlush();
  }

 private:
  const std::vector<std::string> metadata_keys_;  // lower-cased, sorted
  const int64_t metadata_limit_;
  MakeShard make_;
  // The shards by key: read under a shared lock by every consume call; written only while lock_
  // is held, when a new shard is made.
  mutable std::shared_mutex map_mu_;
  std::unordered_map<std::string, std::shared_ptr<Shard<S>>> batchers_;
  mutable std::mutex lock_;  // over making shards, size_ and closed_
  std::shared_ptr<std::atomic<int64_t>> size_;
  bool closed_ = false;
};

// The engine shared by the three signals: its shards, their pool and the batcher.
template <class S>
class BatchProcessor {
 public:
  static Result<std::shared_ptr<BatchProcessor>> New(const processor::Settings& set,
                                                     std::shared_ptr<typename S::Consumer> next, const Config& cfg) {
    auto core = std::make_shared<ProcessorCore<S>>();
    core->logger = set.Logger;
    core->send_batch_size = static_cast<int64_t>(cfg.SendBatchSize);
    core->send_batch_max_size = static_cast<int64_t>(cfg.SendBatchMaxSize);
    core->next = std::move(next);

    std::vector<std::string> keys;
    keys.reserve(cfg.MetadataKeys.size());
    for (const std::string& k : cfg.MetadataKeys) keys.push_back(client::ToLower(k));
    std::sort(keys.begin(), keys.end());
    const bool single = keys.empty();

    // newBatchProcessorTelemetry
    core->telemetry.processor_attr = attr::NewSet({attr::String("processor", set.ID.String())});
    auto tb_result = metadata::NewTelemetryBuilder(set);
    if (!tb_result.ok()) return Wrap(tb_result.error(), "error creating batch processor telemetry");
    core->telemetry.telemetry_builder = std::move(tb_result).value();

    const bool has_timer = cfg.Timeout > std::chrono::nanoseconds::zero() && cfg.SendBatchSize > 0;
    const std::chrono::nanoseconds timer = has_timer ? cfg.Timeout : std::chrono::nanoseconds::zero();
    const size_t workers = single ? 1 : std::min(AvailableCPUs(), kMaxShardWorkers);
    auto p = std::shared_ptr<BatchProcessor>(new BatchProcessor(core, workers));
    auto size = std::make_shared<std::atomic<int64_t>>(0);
    ShardPool* pool = p->pool_.get();
    std::shared_ptr<const ProcessorCore<S>> pcore = core;
    auto make = [pool, pcore, timer](client::Metadata md) {
      return std::make_shared<Shard<S>>(*pool, pcore, timer, std::move(md), AvailableCPUs());
    };
    if (single) {
      p->batcher_ = std::make_unique<SingleShardBatcher<S>>(make(client::Metadata()));
    } else {
      p->batcher_ = std::make_unique<MultiShardBatcher<S>>(
          std::move(keys), static_cast<int64_t>(cfg.MetadataCardinalityLimit), make, size);
    }
    // The callback outlives the processor (until the meter provider ends it), so it holds only
    // the shard count.
    if (Error err = core->telemetry.telemetry_builder->RegisterProcessorBatchMetadataCardinalityCallback(
            [size, single, attrs = core->telemetry.processor_attr](const Context&,
                                                                  telemetry::Int64Observer& o) -> Error {
              o.Observe(single ? 1 : size->load(), attrs);
              return Error();
            })) {
      return Wrap(err, "error creating batch processor telemetry");
    }
    return p;
  }

  ~BatchProcessor() { stop(); }

  Error Consume(const Context& ctx, const typename S::Data& d) {
    S::Ref(d);
    return batcher_->Consume(ctx, d);
  }

  Error Start() {
    std::lock_guard lock(lifecycle_mu_);
    if (started_ || stopped_) return Error();
    started_ = true;
    pool_->Start();
    batcher_->Start();
    return Error();
  }

  Error Shutdown() {
    stop();
    return Error();
  }

  size_t WorkerCount() const { return pool_->WorkerCount(); }
  int64_t CurrentMetadataCardinality() const { return batcher_->CurrentMetadataCardinality(); }

 private:
  BatchProcessor(std::shared_ptr<const ProcessorCore<S>> core, size_t workers)
      : core_(std::move(core)), pool_(std::make_unique<ShardPool>(workers)) {}

  // Every shard handles what is queued and sends what is pending; the threads are joined.
  void stop() {
    std::lock_guard lock(lifecycle_mu_);
    if (stopped_) return;
    stopped_ = true;
    batcher_->FlushAll();
    pool_->Drain();
  }

  std::shared_ptr<const ProcessorCore<S>> core_;
  std::unique_ptr<ShardPool> pool_;
  std::unique_ptr<Batcher<S>> batcher_;
  std::mutex lifecycle_mu_;
  bool started_ = false;
  bool stopped_ = false;
};

// The processor contract over the engine.
template <class S>
class SignalBatchProcessor final
    : public consumer::ConsumerOf<typename S::Data, SignalBatchProcessor<S>, typename S::Processor>,
      public Inspectable {
 public:
  explicit SignalBatchProcessor(std::shared_ptr<BatchProcessor<S>> bp) : bp_(std::move(bp)) {}
  consumer::Capabilities Capabilities() const override { return consumer::Capabilities{.MutatesData = true}; }
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return bp_->Start(); }
  Error Shutdown(const Context&) override { return bp_->Shutdown(); }
  size_t WorkerCount() const override { return bp_->WorkerCount(); }
  int64_t CurrentMetadataCardinality() const override { return bp_->CurrentMetadataCardinality(); }
  Error ConsumeData(const Context& ctx, const typename S::Data& d) { return bp_->Consume(ctx, d); }

 private:
  std::shared_ptr<BatchProcessor<S>> bp_;
};

template <class S>
Result<std::shared_ptr<typename S::Processor>> NewSignalProcessor(const processor::Settings& set,
                                                    std::shared_ptr<typename S::Consumer> next, const Config& cfg) {
  auto bp = BatchProcessor<S>::New(set, std::move(next), cfg);
  if (!bp.ok()) return bp.error();
  return std::shared_ptr<typename S::Processor>(std::make_shared<SignalBatchProcessor<S>>(std::move(bp).value()));
}

}  // namespace

Result<std::shared_ptr<processor::Traces>> NewTracesBatchProcessor(const processor::Settings& set,
                                                                   std::shared_ptr<consumer::Traces> next,
                                                                   const Config& cfg) {
  return NewSignalProcessor<TracesSignal>(set, std::move(next), cfg);
}

Result<std::shared_ptr<processor::Metrics>> NewMetricsBatchProcessor(const processor::Settings& set,
                                                                     std::shared_ptr<consumer::Metrics> next,
                                                                     const Config& cfg) {
  return NewSignalProcessor<MetricsSignal>(set, std::move(next), cfg);
}

Result<std::shared_ptr<processor::Logs>> NewLogsBatchProcessor(const processor::Settings& set,
                                                               std::shared_ptr<consumer::Logs> next,
                                                               const Config& cfg) {
  return NewSignalProcessor<LogsSignal>(set, std::move(next), cfg);
}

}  // namespace kes::batchprocessor
