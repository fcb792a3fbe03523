/*
 * Merges requests into batches and sends each batch on a pool of workers, while one timer thread
 * flushes batches that stay small for too long. A batcher picks a partition, the partition merges
 * the request into its held batch under its own mutex, and finished pieces go to the pool, whose
 * job calls next and completes the done objects. The partitions of a batcher share one Core with
 * the configuration, pool and timers. Stopping has a fixed order: timers, then the partitions'
 * held data, then the pool, because the last flushes still need workers.
 */
#include "core/exporter/exporterhelper/internal/queuebatch/batcher.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/client/client.h"

namespace kes::exporterhelper::queuebatch {

namespace {

using Clock = std::chrono::steady_clock;

// Only MergedContext stores a value under this key, so a context that never went through a merge
// has no links.
const ContextKey<std::vector<trace::SpanContext>> kLinksKey;

// At most this many partitions; adding one more evicts the least recently used.
constexpr size_t kMaxPartitions = 10000;
// A partition without data for this many flush timeouts is removed.
constexpr int kIdleTimeouts = 10;

// The spans a context stands for: its own span when valid, else the links of an earlier merge.
std::vector<trace::SpanContext> ParentsFromContext(const Context& ctx) {
  trace::SpanContext sc = trace::SpanContextFromContext(ctx);
  if (sc.IsValid()) return {sc};
  return LinksFromContext(ctx);
}

// Completes every request of a batch with the batch's result, in order.
class MultiDone final : public queue::Done {
 public:
  explicit MultiDone(std::vector<queue::DonePtr> dones) : dones_(std::move(dones)) {}
  void OnDone(const Error& err) override {
    // Runs on whichever thread finished the batch, and one slow completion delays those after it.
    for (const auto& d : dones_) d->OnDone(err);
  }

 private:
  std::vector<queue::DonePtr> dones_;
};

// N workers. Submit blocks until one is free and hands it the job; before Start and after Shutdown
// the job runs on the caller's thread.
class WorkerPool {
 public:
  explicit WorkerPool(int n) : n_(n < 1 ? 1 : n) {}
  ~WorkerPool() { Stop(); }

  void Start() {
    std::lock_guard lk(mu_);
    // A second Start does nothing, and a stopped pool cannot be started again.
    if (running_ || stopped_) return;
    running_ = true;
    free_ = n_;
    threads_.reserve(static_cast<size_t>(n_));
    for (int i = 0; i < n_; ++i) threads_.emplace_back([this] { Work(); });
  }

  // Waits for every job handed out, then joins the workers.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      running_ = false;
    }
    // Wakes idle workers so they can exit, and blocked submitters so they stop waiting for a
    // worker and run their job themselves.
    job_cv_.notify_all();
    free_cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  void Submit(std::function<void()> job) {
    {
      std::unique_lock lk(mu_);
      // free_ counts workers without an assigned job, not the queue's length. It drops here,
      // before a worker has even woken, so jobs_ never holds more than n_ entries and a submitter
      // feels the back-pressure directly.
      free_cv_.wait(lk, [&] { return free_ > 0 || !running_; });
      if (running_) {
        --free_;
        jobs_.push_back(std::move(job));
        job_cv_.notify_one();
        return;
      }
    }
    // Reached only when the pool is not running. The lock is already released, so a long job on
    // the caller's thread blocks nobody else.
    job();
  }

 private:
  void Work() {
    std::unique_lock lk(mu_);
    for (;;) {
      job_cv_.wait(lk, [&] { return !jobs_.empty() || stopped_; });
      // An empty queue here means the pool was stopped. While jobs remain the worker keeps taking
      // them even after Stop, so no accepted job is dropped.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      // Destroys the captured context, request and done before the mutex is taken again and before
      // the worker counts as free.
      job = nullptr;
      lk.lock();
      ++free_;
      free_cv_.notify_one();
    }
  }

  const int n_;
  std::mutex mu_;
  std::condition_variable free_cv_;
  std::condition_variable job_cv_;
  std::deque<std::function<void()>> jobs_;
  int free_ = 0;
  bool running_ = false;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

// Something that wants to be called at a time. Its scheduling fields belong to the timer service.
class TimerTarget {
 public:
  virtual ~TimerTarget() = default;
  virtual void OnTimer() = 0;

 private:
  friend class TimerService;
  // Guarded by the service's mutex.
  std::optional<Clock::time_point> deadline_;
  // The time of this target's live heap entry, or empty when it has none. It can lie before
  // deadline_, in which case the entry is moved on when it comes due.
  std::optional<Clock::time_point> queued_at_;
};

// One thread that calls every target when its deadline comes. Re-arming only moves a target's
// deadline; the heap holds at most one live entry per target.
class TimerService {
 public:
  ~TimerService() { Stop(); }

  void Start() {
    std::lock_guard lk(mu_);
    if (thread_.joinable() || stopped_) return;
    thread_ = std::jthread([this] { Run(); });
  }

  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(mu_);
    // Queued entries own their partitions, a partition owns the Core, and the Core owns this
    // service. Clearing the heap breaks that cycle; Schedule cannot refill it because stopped_ is
    // set.
    heap_ = {};
  }

  void Schedule(const std::shared_ptr<TimerTarget>& t, Clock::time_point when) {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    t->deadline_ = when;
    // Pushes only when there is no live entry or the new time is earlier. With an entry at 200 ms,
    // re-arming for 350 ms changes just deadline_, which keeps the heap small when batches follow
    // each other quickly. An earlier time adds a second entry and turns the old one stale.
    if (!t->queued_at_ || when < *t->queued_at_) {
      t->queued_at_ = when;
      heap_.push(Entry{when, seq_++, t});
      cv_.notify_one();
    }
  }

 private:
  struct Entry {
    Clock::time_point when;
    uint64_t seq;
    std::shared_ptr<TimerTarget> target;
    // Equal times fall back to the insertion number, so targets due at the same moment are called
    // in the order they were queued.
    bool operator>(const Entry& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };

  void Run() {
    std::unique_lock lk(mu_);
    while (!stopped_) {
      if (heap_.empty()) {
        cv_.wait(lk);
        continue;
      }
      const Clock::time_point when = heap_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        // Looks at the heap again after each wait, since the wake-up may come from an earlier
        // entry, a stop or nothing at all.
        continue;
      }
      Entry e = heap_.top();
      heap_.pop();
      TimerTarget& t = *e.target;
      if (!t.queued_at_ || *t.queued_at_ != e.when) continue;  // replaced by an earlier entry
      // The target was re-armed after this entry was queued. In the 200 and 350 ms case, the entry
      // popped at 200 is queued again for 350 and the target is not called yet.
      if (t.deadline_ && *t.deadline_ > e.when) {
        t.queued_at_ = *t.deadline_;
        heap_.push(Entry{*t.deadline_, seq_++, std::move(e.target)});
        continue;
      }
      // Both fields are cleared before the call, so a Schedule made from within OnTimer sees no
      // live entry and pushes a new one. The mutex must be free for that call too, as Schedule
      // locks it.
      t.queued_at_.reset();
      t.deadline_.reset();
      lk.unlock();
      e.target->OnTimer();
      e.target.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
  uint64_t seq_ = 0;
  bool stopped_ = false;
  std::jthread thread_;
};

// What the partitions of one batcher share.
struct Core {
  BatchConfig cfg;
  const request::Sizer* sizer;
  MergeCtxFunc merge_ctx;
  sender::SendFunc next;
  log::Logger logger;
  WorkerPool pool;
  TimerService timers;

  // Moves MergeCtx, Next and Logger out of set but leaves Partitioner in place, which NewBatcher
  // reads afterwards.
  Core(BatchConfig c, BatcherSettings& set)
      : cfg(std::move(c)),
        sizer(&request::NewSizer(cfg.Sizer)),
        merge_ctx(std::move(set.MergeCtx)),
        next(std::move(set.Next)),
        logger(std::move(set.Logger)),
        pool(set.MaxWorkers) {}
};

// Holds at most one unfinished batch: its request, its merged context and the done objects waiting
// for it. These change together under mu_, while flushing happens outside it, because Submit may
// block until a worker is free or run the whole send on this thread. It must be owned by a
// shared_ptr, since arming the timer calls shared_from_this.
class PartitionBatcher final : public TimerTarget, public std::enable_shared_from_this<PartitionBatcher> {
 public:
  explicit PartitionBatcher(std::shared_ptr<Core> core, std::function<void()> on_empty = nullptr)
      : core_(std::move(core)), on_empty_(std::move(on_empty)), last_data_time_(Clock::now()) {}

  // Arms the timer.
  void Start() {
    std::lock_guard lk(mu_);
    ArmTimer();
  }

  // Merges the request into the held batch, decides under the lock what is ready, and sends that
  // after unlocking. Suppose MinSize is 50 and MergeSplit returns pieces of 100, 100 and 20 while
  // a batch is held. The first goes out with the held done objects plus this one, the second with
  // this one alone, and the 20 becomes the new held batch. The request's done then fires after all
  // three complete.
  void Consume(const Context& ctx, const request::RequestPtr& req, const queue::DonePtr& done) {
    struct Batch {
      Context ctx;
      request::RequestPtr req;
      std::vector<queue::DonePtr> dones;
    };
    std::optional<Batch> to_flush;
    std::vector<request::RequestPtr> pieces;
    size_t first_remaining = 0;
    queue::DonePtr d = done;
    bool was_active;
    {
      std::unique_lock lk(mu_);
      was_active = active_;
      last_data_time_ = Clock::now();
      const auto& cfg = core_->cfg;
      request::MergeSplitResult res = current_req_ ? current_req_->MergeSplit(ctx, cfg.MaxSize, cfg.Sizer, req)
                                                   : req->MergeSplit(ctx, cfg.MaxSize, cfg.Sizer, nullptr);
      if (res.err) core_->logger.Warn("Failed to split request.", log::Err(res.err));
      if (res.requests.empty()) {
        // No piece came back, so the held batch stays as it was and done gets the outcome here,
        // outside the lock.
        lk.unlock();
        done->OnDone(res.err);
        if (!was_active) OnTimer();
        return;
      }
      // Each piece completes d once, and a split error takes one extra share. Two pieces with an
      // error give 3: one is used up right away and two are left for the flushes, so done cannot
      // fire here while mu_ is held.
      const int64_t refs = static_cast<int64_t>(res.requests.size()) + (res.err ? 1 : 0);
      if (refs > 1) {
        d = std::make_shared<RefCountDone>(done, refs);
        if (res.err) d->OnDone(res.err);
      }
      pieces = std::move(res.requests);
      if (current_req_) {
        // With a batch held, the first piece is the merged batch and replaces it. The timer is not
        // re-armed, so its deadline still counts from when the batch was started.
        current_req_ = pieces[0];
        current_dones_.push_back(d);
        current_ctx_ = MergedContext(current_ctx_, ctx);
        first_remaining = 1;
        // More than one piece means the merged batch was split, so it goes out whatever its size.
        // This also guarantees that the held slot is empty before the last piece may take it
        // below.
        if (pieces.size() > 1 || core_->sizer->Sizeof(*current_req_) >= cfg.MinSize) {
          to_flush = Batch{std::move(current_ctx_), std::move(current_req_), std::move(current_dones_)};
          current_req_.reset();
          current_dones_.clear();
          current_ctx_ = Context();
        }
      }
      // A last piece that is too small starts a new batch. It contains data of this request only,
      // so it takes ctx unmerged and a single done, and its flush timeout starts now.
      if (pieces.size() > first_remaining && core_->sizer->Sizeof(*pieces.back()) < cfg.MinSize) {
        current_ctx_ = ctx;
        current_req_ = std::move(pieces.back());
        current_dones_ = {d};
        pieces.pop_back();
        ArmTimer();
      }
    }
    if (to_flush) Flush(to_flush->ctx, to_flush->req, std::make_shared<MultiDone>(std::move(to_flush->dones)));
    for (size_t i = first_remaining; i < pieces.size(); ++i) Flush(ctx, pieces[i], d);
    // A partition that was shut down has no timer any more: flush what it holds now.
    if (!was_active) OnTimer();
  }

  // The timer check: flush the current batch, or remove an idle partition, or wait again.
  void OnTimer() override {
    std::unique_lock lk(mu_);
    if (current_req_) {
      last_data_time_ = Clock::now();
      Context ctx = std::move(current_ctx_);
      request::RequestPtr req = std::move(current_req_);
      auto dones = std::move(current_dones_);
      current_req_.reset();
      current_dones_.clear();
      current_ctx_ = Context();
      // Arms the next check before unlocking, because Flush may block for a long time. It does
      // nothing once the partition is inactive.
      ArmTimer();
      lk.unlock();
      Flush(ctx, req, std::make_shared<MultiDone>(std::move(dones)));
      return;
    }
    const auto timeout = core_->cfg.FlushTimeout;
    // With a 200 ms flush timeout, a partition is idle after 2 s without data. No new check is
    // armed on this path.
    if (on_empty_ && timeout.count() > 0 && Clock::now() - last_data_time_ >= kIdleTimeouts * timeout) {
      auto on_empty = on_empty_;
      lk.unlock();
      // Called on a copy and without mu_: the callback locks the batcher's mutex and then calls
      // ShutdownInternal, which locks mu_ and clears on_empty_.
      on_empty();
      return;
    }
    // Only a partition that may become idle needs to look again while it holds nothing.
    if (on_empty_) ArmTimer();
  }

  // Stops the partition: it is no longer removed or timed, and what it holds is flushed now.
  // Requests consumed later are flushed at once.
  void ShutdownInternal() {
    {
      std::lock_guard lk(mu_);
      // Later calls return here, so a partition may be shut down by eviction, idle removal and the
      // batcher's stop without flushing twice.
      if (!active_) return;
      active_ = false;
      on_empty_ = nullptr;
    }
    OnTimer();
  }

 private:
  // Called with mu_ held.
  void ArmTimer() {
    const auto timeout = core_->cfg.FlushTimeout;
    // A timeout of zero or less means no timer: batches then leave only by size or at shutdown,
    // and idle partitions are not removed.
    if (!active_ || timeout.count() <= 0) return;
    // Takes the timer service's mutex while mu_ is held. The reverse order must not occur, which
    // is why the service unlocks before it calls OnTimer.
    core_->timers.Schedule(shared_from_this(), Clock::now() + timeout);
  }

  Context MergedContext(const Context& batch, const Context& incoming) const {
    // Without a merge function the batch loses both contexts' values and keeps only the span links
    // added below.
    Context merged = core_->merge_ctx ? core_->merge_ctx(batch, incoming) : Context::Background();
    // Links add up over merges. Spans A and B give [A, B]; the merged context then has no span of
    // its own, so the next merge reads those links back and adds C for [A, B, C]. A merge function
    // that kept a valid span would replace the earlier links with that span.
    std::vector<trace::SpanContext> links = ParentsFromContext(batch);
    std::vector<trace::SpanContext> more = ParentsFromContext(incoming);
    links.insert(links.end(), more.begin(), more.end());
    return merged.WithValue(kLinksKey, std::move(links));
  }

  void Flush(const Context& ctx, const request::RequestPtr& req, const queue::DonePtr& done) {
    // The job holds its own references to the Core, request and done, so it does not depend on the
    // partition staying alive.
    core_->pool.Submit([core = core_, ctx, req, done] { done->OnDone(core->next(ctx, req)); });
  }

  std::shared_ptr<Core> core_;
  std::mutex mu_;
  std::function<void()> on_empty_;
  Clock::time_point last_data_time_;
  bool active_ = true;
  Context current_ctx_;
  request::RequestPtr current_req_;
  std::vector<queue::DonePtr> current_dones_;
};

// Sends within Consume, so done has already been completed when Consume returns. Nothing is held
// or running in the background, which leaves Start and Shutdown with no work.
class DisabledBatcher final : public Batcher {
 public:
  explicit DisabledBatcher(sender::SendFunc next) : next_(std::move(next)) {}
  void Consume(const Context& ctx, const request::RequestPtr& req, const queue::DonePtr& done) override {
    done->OnDone(next_(ctx, req));
  }
  Error Shutdown(const Context&) override { return Error(); }
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }

 private:
  sender::SendFunc next_;
};

// Its partition gets no removal callback, so it is kept however long it stays idle.
class SinglePartitionBatcher final : public Batcher {
 public:
  explicit SinglePartitionBatcher(std::shared_ptr<Core> core)
      : core_(std::move(core)), partition_(std::make_shared<PartitionBatcher>(core_)) {}
  ~SinglePartitionBatcher() override { Stop(); }

  void Consume(const Context& ctx, const request::RequestPtr& req, const queue::DonePtr& done) override {
    partition_->Consume(ctx, req, done);
  }
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override {
    core_->pool.Start();
    core_->timers.Start();
    partition_->Start();
    return Error();
  }
  Error Shutdown(const Context&) override {
    Stop();
    return Error();
  }

 private:
  void Stop() {
    // With the timer thread joined first, no timed flush can run beside the final one. The
    // partition then flushes through the live pool, and stopping the pool waits for that flush.
    // Each step tolerates a repeat, so the destructor may follow Shutdown.
    core_->timers.Stop();
    partition_->ShutdownInternal();
    core_->pool.Stop();
  }

  // Must stay declared before partition_, whose initializer copies it.
  std::shared_ptr<Core> core_;
  std::shared_ptr<PartitionBatcher> partition_;
};

// A fixed-capacity map from key to partition that forgets the least recently used entry.
class PartitionCache {
 public:
  std::shared_ptr<PartitionBatcher> Get(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // Moves the node to the most recently used end without copying, and the iterator kept in
    // index_ stays valid.
    order_.splice(order_.end(), order_, it->second);
    return it->second->second;
  }
  std::shared_ptr<PartitionBatcher> Peek(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : it->second->second;
  }
  // Adds the entry as the most recently used; gives the evicted partition, if any.
  std::shared_ptr<PartitionBatcher> Add(const std::string& key, std::shared_ptr<PartitionBatcher> p) {
    order_.emplace_back(key, std::move(p));
    index_[key] = std::prev(order_.end());
    if (order_.size() <= kMaxPartitions) return nullptr;
    auto evicted = std::move(order_.front().second);
    // The index entry goes first because its key is read from the list node that the next line
    // destroys.
    index_.erase(order_.front().first);
    order_.pop_front();
    return evicted;
  }
  void Remove(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
  }
  // Every partition, least recently used first; the cache is left empty.
  std::vector<std::shared_ptr<PartitionBatcher>> Purge() {
    std::vector<std::shared_ptr<PartitionBatcher>> all;
    all.reserve(order_.size());
    for (auto& e : order_) all.push_back(std::move(e.second));
    order_.clear();
    index_.clear();
    return all;
  }
  size_t size() const { return order_.size(); }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<PartitionBatcher>>;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// Keeps one partition per key, created on first use. mu_ guards the cache and the shutdown flag
// but is not held while a request is consumed. A partition can therefore be evicted or removed
// between lookup and use; it then flushes that request at once.
class MultiBatcher final : public Batcher, public std::enable_shared_from_this<MultiBatcher> {
 public:
  MultiBatcher(std::shared_ptr<Core> core, std::shared_ptr<const Partitioner> partitioner)
      : core_(std::move(core)), partitioner_(std::move(partitioner)) {}
  ~MultiBatcher() override { Stop(); }

  void Consume(const Context& ctx, const request::RequestPtr& req, const queue::DonePtr& done) override {
    GetPartition(ctx, *req)->Consume(ctx, req, done);
  }
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override {
    core_->pool.Start();
    core_->timers.Start();
    return Error();
  }
  Error Shutdown(const Context&) override {
    Stop();
    return Error();
  }

 private:
  std::shared_ptr<PartitionBatcher> GetPartition(const Context& ctx, const request::Request& req) {
    // Computed before locking, so building the key does not hold up other consumers.
    const std::string key = partitioner_->GetKey(ctx, req);
    std::shared_ptr<PartitionBatcher> p;
    std::shared_ptr<PartitionBatcher> evicted;
    {
      std::lock_guard lk(mu_);
      if (auto hit = partitions_.Get(key)) return hit;
      std::weak_ptr<MultiBatcher> self = weak_from_this();
      // The callback needs a pointer to a partition that does not exist until make_shared returns,
      // so it reads it from this cell, filled in right after. Both references it holds are weak: a
      // strong one to the partition would keep it alive through its own on_empty_.
      auto weak_p = std::make_shared<std::weak_ptr<PartitionBatcher>>();
      p = std::make_shared<PartitionBatcher>(core_, [self, key, weak_p] {
        if (auto mb = self.lock()) mb->RemoveIdle(key, weak_p->lock());
      });
      *weak_p = p;
      if (shutting_down_) {
        // Shutdown has begun: nothing is kept any more; the request is flushed at once.
        p->ShutdownInternal();
        return p;
      }
      evicted = partitions_.Add(key, p);
    }
    p->Start();
    // Shutting down the evicted partition flushes its batch and may wait for a worker, so it runs
    // after mu_ is released.
    if (evicted) evicted->ShutdownInternal();
    return p;
  }

  // The idle-removal callback of a partition, run on the timer thread.
  void RemoveIdle(const std::string& key, const std::shared_ptr<PartitionBatcher>& p) {
    if (!p) return;
    {
      std::lock_guard lk(mu_);
      // The key may meanwhile belong to a newer partition, if this one was evicted and the key
      // came back. Only the partition that asked may be removed.
      if (shutting_down_ || partitions_.Peek(key) != p) return;
      partitions_.Remove(key);
    }
    p->ShutdownInternal();
  }

  void Stop() {
    std::vector<std::shared_ptr<PartitionBatcher>> all;
    {
      std::lock_guard lk(mu_);
      shutting_down_ = true;
      all = partitions_.Purge();
    }
    // mu_ must be free here: joining the timer thread waits for any RemoveIdle in progress, which
    // needs that mutex. The flag set above already keeps new partitions out of the emptied cache.
    core_->timers.Stop();
    for (auto& p : all) p->ShutdownInternal();
    core_->pool.Stop();
  }

  friend size_t queuebatch::PartitionCount(const Batcher& b);

  std::shared_ptr<Core> core_;
  std::shared_ptr<const Partitioner> partitioner_;
  mutable std::mutex mu_;
  PartitionCache partitions_;
  bool shutting_down_ = false;
};

class MetadataKeysPartitioner final : public Partitioner {
 public:
  explicit MetadataKeysPartitioner(std::vector<std::string> keys) : keys_(std::move(keys)) {}

  // Each key with values is written as its length and text, its number of values, then each
  // value's length and text (lengths as 8 little-endian bytes).
  std::string GetKey(const Context& ctx, const request::Request&) const override {
    client::Info info = client::FromContext(ctx);
    std::string out;
    for (const auto& k : keys_) {
      std::vector<std::string> vals = info.Metadata.Get(k);
      // Keys without values are left out, so all requests that carry none of the keys share the
      // empty partition key.
      if (vals.empty()) continue;
      // Key "a" with the single value "x" takes 26 bytes: 8 for the length 1, "a", 8 for the count
      // 1, 8 for the length 1, and "x".
      AppendLength(out, k.size());
      out += k;
      AppendLength(out, vals.size());
      for (const auto& v : vals) {
        AppendLength(out, v.size());
        out += v;
      }
    }
    return out;
  }

 private:
  static void AppendLength(std::string& out, uint64_t n) {
    char b[8];
    // Lowest byte first: 300 becomes 0x2c, 0x01 and six zero bytes.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    out.append(b, 8);
  }

  std::vector<std::string> keys_;
};

}  // namespace

void RefCountDone::OnDone(const Error& err) {
  std::lock_guard lk(mu_);
  if (err) errs_.push_back(err);
  // The lock makes the decrement and the error list one step, so exactly one caller sees zero and
  // passes on the errors of all shares, in the order they arrived.
  if (--count_ == 0) done_->OnDone(Join(errs_, "; "));
}

size_t PartitionCount(const Batcher& b) {
  // Counts cached partitions only; evicted, removed or shut-down ones are gone from the cache. The
  // single-partition batcher reports 1 and the disabled one 0.
  if (const auto* mb = dynamic_cast<const MultiBatcher*>(&b)) {
    std::lock_guard lk(mb->mu_);
    return mb->partitions_.size();
  }
  return dynamic_cast<const SinglePartitionBatcher*>(&b) != nullptr ? 1 : 0;
}

std::vector<trace::SpanContext> LinksFromContext(const Context& ctx) {
  if (const auto* links = ctx.Value(kLinksKey)) return *links;
  return {};
}

std::shared_ptr<const Partitioner> NewMetadataKeysPartitioner(std::vector<std::string> keys) {
  // NewBatcher takes a null partitioner as the choice of a single partition for all data.
  if (keys.empty()) return nullptr;
  return std::make_shared<MetadataKeysPartitioner>(std::move(keys));
}

MergeCtxFunc NewMetadataKeysMergeCtx(std::vector<std::string> keys) {
  if (keys.empty()) return nullptr;
  // Reads only the batch's metadata and ignores the incoming context. That loses nothing when
  // requests are partitioned by the same keys, since their values then agree.
  return [keys = std::move(keys)](const Context& batch, const Context&) {
    client::Info from = client::FromContext(batch);
    client::MetadataMap md;
    for (const auto& k : keys) {
      std::vector<std::string> vals = from.Metadata.Get(k);
      if (!vals.empty()) md[k] = std::move(vals);
    }
    client::Info info;
    info.Metadata = client::NewMetadata(std::move(md));
    // Starting from Background drops the first request's span, along with everything else in its
    // context, so the merged batch is described by its links.
    return client::NewContext(Context::Background(), std::move(info));
  };
}

Result<std::shared_ptr<Batcher>> NewBatcher(const configoptional::Optional<BatchConfig>& cfg, BatcherSettings set) {
  const BatchConfig* bc = cfg.Get();
  if (bc == nullptr) return std::shared_ptr<Batcher>(std::make_shared<DisabledBatcher>(std::move(set.Next)));
  auto core = std::make_shared<Core>(*bc, set);
  if (!set.Partitioner) return std::shared_ptr<Batcher>(std::make_shared<SinglePartitionBatcher>(std::move(core)));
  return std::shared_ptr<Batcher>(std::make_shared<MultiBatcher>(std::move(core), std::move(set.Partitioner)));
}

}  // namespace kes::exporterhelper::queuebatch
