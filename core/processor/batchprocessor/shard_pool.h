// The threads that serve a batch processor's shards: a small bounded set of workers and one timer
// thread shared by all shards of the processor, however many shards there are.
//
// A shard is scheduled when it has work (queued containers, an expired timer, the final flush)
// and then runs on one worker at a time, so everything a shard owns (its pending batch) is only
// ever touched by one thread at once, and its containers are handled in arrival order. A
// consuming thread that finds the shard idle claims it the same way (scheduled_) and adds its
// container to the batch itself; a worker is woken only when that leaves a send due. A worker
// runs a shard for a bounded number of steps and then puts it back at the end of the ready queue,
// so one busy shard cannot starve the others.
//
// The timer thread keeps the shards' deadlines. When a deadline passes it schedules the shard;
// a shard with nothing pending and nothing queued is re-armed by the timer thread itself, so idle
// shards cost no worker wake-ups.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <stop_token>
#include <thread>
#include <vector>

namespace kes::batchprocessor {

class ShardPool;

// The scheduling state of one shard. Derived classes keep their queue and batch and implement
// Run; the members below are guarded by mu_.
class ShardBase : public std::enable_shared_from_this<ShardBase> {
 public:
  using Clock = std::chrono::steady_clock;

  ShardBase(ShardPool& pool, std::chrono::nanoseconds timeout) : pool_(pool), timeout_(timeout) {}
  virtual ~ShardBase() = default;
  ShardBase(const ShardBase&) = delete;
  ShardBase& operator=(const ShardBase&) = delete;

  // Runs a bounded amount of the shard's work on the calling worker. Either clears scheduled_
  // (under mu_) when no work is left, or leaves it set and reschedules the shard.
  virtual void Run() = 0;

  // Asks for the final flush: the shard handles what is queued, sends what is pending and closes;
  // later consume calls are refused. Called once, by the processor's shutdown.
  void RequestFlush();

 protected:
  friend class ShardPool;

  // Whether the shard has a timer at all (timeout and batch size both non-zero).
  bool HasTimer() const { return timeout_ > std::chrono::nanoseconds::zero(); }

  // (Re)arms the timer to fire timeout from now, discarding an expiry not yet handled. Caller
  // holds mu_.
  void ResetTimerLocked();
  // Marks the shard scheduled and hands it to a worker unless it already is. Caller holds mu_
  // through `lock`, which is released.
  void ScheduleAndUnlock(std::unique_lock<std::mutex>& lock);

  // Called by the timer thread for an expired deadline armed with seq.
  void OnDeadline(uint64_t seq);

  // Whether the shard holds anything a timer expiry would send; read by the timer thread while
  // the shard is not scheduled. Derived classes keep it current.
  virtual bool IdleLocked() const = 0;

  ShardPool& pool_;
  const std::chrono::nanoseconds timeout_;

  std::mutex mu_;
  bool scheduled_ = false;    // in the ready queue or running on a worker
  bool timer_fired_ = false;  // an expiry waits to be handled by Run
  bool flush_ = false;        // the final flush waits to be handled by Run
  bool closed_ = false;       // flushed: nothing more is accepted
  uint64_t timer_seq_ = 0;    // the arming that counts; older deadlines are stale
};

class ShardPool {
 public:
  using Clock = ShardBase::Clock;

  // At most max_workers worker threads, started as work appears once Start was called.
  explicit ShardPool(size_t max_workers);
  // Stops and joins every thread (Drain if it was not called).
  ~ShardPool();
  ShardPool(const ShardPool&) = delete;
  ShardPool& operator=(const ShardPool&) = delete;

  // Lets workers and the timer thread run.
  void Start();

  // Stops the timer, then lets the workers finish every scheduled shard (shards still rescheduling
  // themselves included) and joins them. Shards must have been asked to flush before.
  void Drain();

  // Puts the shard at the end of the ready queue. The shard's scheduled_ flag is already set.
  void Schedule(std::shared_ptr<ShardBase> shard);

  // The number of worker threads running now.
  size_t WorkerCount() const;

 private:
  friend class ShardBase;

  struct Deadline {
    Clock::time_point when;
    uint64_t seq;
    std::shared_ptr<ShardBase> shard;
    bool operator>(const Deadline& o) const { return when > o.when; }
  };

  void AddDeadline(Clock::time_point when, uint64_t seq, std::shared_ptr<ShardBase> shard);
  void SpawnWorkerLocked();
  void WorkerLoop();
  void TimerLoop(std::stop_token stop);

  const size_t max_workers_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<ShardBase>> ready_;
  std::vector<std::jthread> workers_;
  size_t idle_ = 0;
  bool started_ = false;
  bool draining_ = false;

  std::mutex timer_mu_;
  std::condition_variable_any timer_cv_;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;
  std::jthread timer_;
  bool timer_stopped_ = false;
};

// The number of CPUs this process may run on.
size_t AvailableCPUs();

}  // namespace kes::batchprocessor
