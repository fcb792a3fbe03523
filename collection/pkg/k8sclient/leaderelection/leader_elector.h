// Leader election over a coordination.k8s.io/v1 Lease. Candidates compete for the lease; the
// holder renews it every retry period, and a candidate takes it over only after it has seen the
// lease record unchanged for the lease duration, measured on its own monotonic clock (the times
// written in the lease are never compared with the local wall clock, so skewed clocks cannot
// make two leaders). Every write is conditional on the lease's resourceVersion: a 409 Conflict
// means another candidate won the race.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "collection/pkg/k8sclient/dynamic/resource_client.h"
#include "core/log/logger.h"

namespace kes::k8sclient::leaderelection {

struct LeaderElectionRecord {
  std::string HolderIdentity;
  int LeaseDurationSeconds = 0;
  std::string AcquireTime;  // RFC 3339 with microseconds
  std::string RenewTime;
  int LeaseTransitions = 0;
  friend bool operator==(const LeaderElectionRecord&, const LeaderElectionRecord&) = default;
};

// The Lease named name in namespace ns, held as identity.
class LeaseLock {
 public:
  LeaseLock(std::shared_ptr<rest::RESTClient> rest, std::string ns, std::string name, std::string identity);
  // The record and the lease's resourceVersion; a NotFound StatusError when there is none.
  Result<std::pair<LeaderElectionRecord, std::string>> Get(const Context& ctx) const;
  // Returns the new resourceVersion.
  Result<std::string> Create(const Context& ctx, const LeaderElectionRecord& rec) const;
  Result<std::string> Update(const Context& ctx, const LeaderElectionRecord& rec, const std::string& resource_version) const;
  const std::string& Identity() const { return identity_; }
  std::string Describe() const { return ns_ + "/" + name_; }

 private:
  ResourceClient client_;
  std::string ns_, name_, identity_;
};

struct LeaderCallbacks {
  // Called in a thread of its own when leadership starts; ctx is cancelled when it ends.
  std::function<void(const Context& ctx)> OnStartedLeading;
  // Called once at the end of every run.
  std::function<void()> OnStoppedLeading;
  // Called when a new holder is observed (may be this candidate).
  std::function<void(const std::string& identity)> OnNewLeader;
};

struct LeaderElectionConfig {
  std::shared_ptr<LeaseLock> Lock;
  std::chrono::nanoseconds LeaseDuration{std::chrono::seconds(15)};
  std::chrono::nanoseconds RenewDeadline{std::chrono::seconds(10)};
  std::chrono::nanoseconds RetryPeriod{std::chrono::seconds(2)};
  LeaderCallbacks Callbacks;
  // Give the lease up (holder cleared) when the run's context is cancelled.
  bool ReleaseOnCancel = false;
  log::Logger Logger;
  // The monotonic clock; tests may replace it.
  std::function<std::chrono::steady_clock::time_point()> Now;
};

class LeaderElector {
 public:
  // Refuses: lease duration not above the renew deadline ("leaseDuration must be greater than
  // renewDeadline"), renew deadline not above 1.2 x retry period ("renewDeadline must be greater
  // than retryPeriod*JitterFactor"), and durations not above zero; a missing lock or callback.
  static Result<std::unique_ptr<LeaderElector>> New(LeaderElectionConfig cfg);

  // Competes until leadership is acquired and then renews until it is lost or ctx ends; calls
  // OnStoppedLeading once before returning. Joins the OnStartedLeading thread.
  void Run(const Context& ctx);
  bool IsLeader() const;
  std::string GetLeader() const;

 private:
  explicit LeaderElector(LeaderElectionConfig cfg) : cfg_(std::move(cfg)) {}
  // One attempt; true when this candidate holds the lease afterwards.
  bool TryAcquireOrRenew(const Context& ctx);
  bool Acquire(const Context& ctx);
  void Renew(const Context& ctx);
  void Release();
  std::chrono::nanoseconds Jittered(std::chrono::nanoseconds d) const;

  LeaderElectionConfig cfg_;
  mutable std::mutex mu_;
  std::optional<LeaderElectionRecord> observed_;
  std::string observed_rv_;
  std::chrono::steady_clock::time_point observed_at_{};
  std::string reported_leader_;
};

// "2006-01-02T15:04:05.000000Z" of the wall clock now.
std::string NowMicroTime();

}  // namespace kes::k8sclient::leaderelection
