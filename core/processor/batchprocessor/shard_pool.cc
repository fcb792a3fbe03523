/*
 * Runs shards on a bounded set of worker threads, with one more thread for deadlines. A shard with
 * work enters the ready queue through Schedule, and a worker calls its Run; a shard's deadline
 * goes into the timer queue and comes back through OnDeadline. The two queues have separate locks,
 * and neither is held while Run or OnDeadline is called, so a shard can call AddDeadline while
 * holding its own lock.
 */
#include "core/processor/batchprocessor/shard_pool.h"

#include <sched.h>

#include <utility>

namespace kes::batchprocessor {

size_t AvailableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the CPUs this thread may use: a thread limited to 2 of 64 gets 2.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

void ShardBase::RequestFlush() {
  std::unique_lock lock(mu_);
  if (closed_ || flush_) return;
  flush_ = true;
  timer_seq_++;  // no more expiries
  timer_fired_ = false;
  ScheduleAndUnlock(lock);
}

void ShardBase::ResetTimerLocked() {
  timer_fired_ = false;
  // The new number makes deadlines already queued stale: if 4 is queued and this sets 5,
  // OnDeadline(4) finds a mismatch and does nothing. It is raised before the early return so that
  // the old deadline is cancelled even when no new one follows.
  const uint64_t seq = ++timer_seq_;
  if (!HasTimer() || closed_ || flush_) return;
  pool_.AddDeadline(Clock::now() + timeout_, seq, shared_from_this());
}

void ShardBase::ScheduleAndUnlock(std::unique_lock<std::mutex>& lock) {
  // Testing and setting scheduled_ under the shard's lock lets only one of two concurrent callers
  // queue the shard. On return the lock is released, so callers must not touch guarded state
  // afterwards.
  if (scheduled_) {
    lock.unlock();
    return;
  }
  scheduled_ = true;
  lock.unlock();
  pool_.Schedule(shared_from_this());
}

void ShardBase::OnDeadline(uint64_t seq) {
  std::unique_lock lock(mu_);
  if (seq != timer_seq_ || closed_ || flush_) return;
  if (!scheduled_ && IdleLocked()) {
    // Nothing to send: the expiry only re-arms the timer.
    ResetTimerLocked();
    return;
  }
  timer_fired_ = true;
  ScheduleAndUnlock(lock);
}

ShardPool::ShardPool(size_t max_workers) : max_workers_(max_workers > 0 ? max_workers : 1) {}

ShardPool::~ShardPool() { Drain(); }

void ShardPool::Start() {
  std::lock_guard lock(mu_);
  if (started_ || draining_) return;
  started_ = true;
  timer_ = std::jthread([this](std::stop_token st) { TimerLoop(std::move(st)); });
  // Shards may have been queued before the start; 3 of them with a limit of 2 give 2 workers.
  for (size_t i = 0; i < ready_.size() && workers_.size() < max_workers_; ++i) SpawnWorkerLocked();
}

void ShardPool::Drain() {
  {
    // The timer stops first, so that no expiry schedules a shard while the workers are finishing.
    std::lock_guard lock(timer_mu_);
    timer_stopped_ = true;
  }
  timer_cv_.notify_all();
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
  {
    std::lock_guard lock(timer_mu_);
    deadlines_ = {};
  }
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    // Work scheduled before Start (or without it) still has to be done.
    if (!ready_.empty() && workers_.empty()) SpawnWorkerLocked();
  }
  cv_.notify_all();
  // Workers leave once the ready queue is empty; a worker that reschedules a shard is still
  // running and picks it up itself. Workers are only added under mu_, so once draining_ is set and
  // they have all left, none is started again by Schedule (see SpawnWorkerLocked's callers).
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (workers.size() == workers_.size()) break;
      // Threads are joined without mu_, which a leaving worker needs. The moved-from entries stay
      // in workers_, so comparing sizes reveals late additions: 3 taken and 4 present means
      // another round.
      for (size_t i = workers.size(); i < workers_.size(); ++i) workers.push_back(std::move(workers_[i]));
    }
    for (auto& w : workers) {
      if (w.joinable()) w.join();
    }
  }
  std::lock_guard lock(mu_);
  workers_.clear();
}

void ShardPool::Schedule(std::shared_ptr<ShardBase> shard) {
  std::unique_lock lock(mu_);
  ready_.push_back(std::move(shard));
  // A new worker checks the queue before it waits, so it needs no notification.
  if ((started_ || draining_) && idle_ == 0 && workers_.size() < max_workers_) {
    SpawnWorkerLocked();
    return;
  }
  lock.unlock();
  cv_.notify_one();
}

size_t ShardPool::WorkerCount() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void ShardPool::SpawnWorkerLocked() {
  workers_.emplace_back([this] { WorkerLoop(); });
}

void ShardPool::WorkerLoop() {
  for (;;) {
    std::shared_ptr<ShardBase> shard;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      cv_.wait(lock, [&] { return !ready_.empty() || draining_; });
      --idle_;
      // The wait ends with an empty queue only when draining, so queued shards are run before a
      // worker leaves.
      if (ready_.empty()) return;
      shard = std::move(ready_.front());
      ready_.pop_front();
    }
    shard->Run();
  }
}

void ShardPool::AddDeadline(Clock::time_point when, uint64_t seq, std::shared_ptr<ShardBase> shard) {
  bool earliest;
  {
    std::lock_guard lock(timer_mu_);
    if (timer_stopped_) return;
    earliest = deadlines_.empty() || when < deadlines_.top().when;
    deadlines_.push(Deadline{when, seq, std::move(shard)});
  }
  // A timer thread sleeping towards a deadline in 200ms must wake for one in 100ms, but not for
  // one in 300ms.
  if (earliest) timer_cv_.notify_one();
}

void ShardPool::TimerLoop(std::stop_token stop) {
  std::vector<Deadline> due;
  for (;;) {
    {
      std::unique_lock lock(timer_mu_);
      for (;;) {
        if (timer_stopped_ || stop.stop_requested()) return;
        if (deadlines_.empty()) {
          timer_cv_.wait(lock, stop, [&] { return timer_stopped_ || !deadlines_.empty(); });
          continue;
        }
        const Clock::time_point next = deadlines_.top().when;
        if (Clock::now() >= next) break;
        timer_cv_.wait_until(lock, stop, next, [&] {
          return timer_stopped_ || (!deadlines_.empty() && deadlines_.top().when < next);
        });
      }
      const Clock::time_point now = Clock::now();
      while (!deadlines_.empty() && deadlines_.top().when <= now) {
        due.push_back(deadlines_.top());
        deadlines_.pop();
      }
    }
    // Called without timer_mu_, because OnDeadline takes the shard's lock and may call
    // AddDeadline, which locks timer_mu_ again.
    for (Deadline& d : due) d.shard->OnDeadline(d.seq);
    due.clear();
  }
}

}  // namespace kes::batchprocessor
