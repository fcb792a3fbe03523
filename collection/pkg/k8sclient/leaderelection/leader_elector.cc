/*
 * Elects one leader among several candidates that compete to write their identity into a shared
 * Kubernetes Lease, where the resourceVersion check rejects writes based on an old read. Run
 * drives it: Acquire retries until one attempt wins, then OnStartedLeading works on its own thread
 * while Renew keeps the lease fresh, both loops using TryAcquireOrRenew. When renewal fails or the
 * context ends, that thread is cancelled and joined before the lease may be released. The last
 * record seen, its version and the local time it was first seen are guarded by mu_. Expiry is
 * judged by that local time, not by timestamps in the lease.
 */
#include "collection/pkg/k8sclient/leaderelection/leader_elector.h"

#include <random>
#include <thread>

#include "collection/pkg/k8sclient/rest/status.h"

namespace kes::k8sclient::leaderelection {

namespace {

using nlohmann::json;

const GroupVersionResource kLeases{"coordination.k8s.io", "v1", "leases"};

// The text is passed on unparsed, so an acquireTime read from the lease can be written back
// unchanged. A missing or non-string value gives an empty string, which SpecOf leaves out.
std::string TimeField(const json& spec, const char* key) {
  auto it = spec.find(key);
  return it != spec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int IntField(const json& spec, const char* key) {
  auto it = spec.find(key);
  return it != spec.end() && it->is_number_integer() ? it->get<int>() : 0;
}

json SpecOf(const LeaderElectionRecord& r) {
  json spec = {{"holderIdentity", r.HolderIdentity},
               {"leaseDurationSeconds", r.LeaseDurationSeconds},
               {"leaseTransitions", r.LeaseTransitions}};
  // An empty string is not a valid timestamp for the API, so an unset time is omitted.
  if (!r.AcquireTime.empty()) spec["acquireTime"] = r.AcquireTime;
  if (!r.RenewTime.empty()) spec["renewTime"] = r.RenewTime;
  return spec;
}

}  // namespace

// Seconds and microseconds come from one clock reading, so they cannot disagree. For 5000042
// microseconds, secs is 5 and the remainder 42 is padded to six digits:
// 1970-01-01T00:00:05.000042Z.
std::string NowMicroTime() {
  const auto now = std::chrono::system_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:06d}Z", buf, us % 1000000);
}

LeaseLock::LeaseLock(std::shared_ptr<rest::RESTClient> rest, std::string ns, std::string name, std::string identity)
    : client_(std::move(rest), kLeases, ns), ns_(std::move(ns)), name_(std::move(name)), identity_(std::move(identity)) {}

// The version returned beside the record belongs in the next Update, which ties that write to this
// read. A lease without a spec gives an empty holder, which counts as free.
Result<std::pair<LeaderElectionRecord, std::string>> LeaseLock::Get(const Context& ctx) const {
  auto lease = client_.Get(ctx, name_);
  if (!lease.ok()) return lease.error();
  const json spec = lease->value("spec", json::object());
  LeaderElectionRecord r;
  if (auto h = spec.find("holderIdentity"); h != spec.end() && h->is_string()) r.HolderIdentity = h->get<std::string>();
  r.LeaseDurationSeconds = IntField(spec, "leaseDurationSeconds");
  r.AcquireTime = TimeField(spec, "acquireTime");
  r.RenewTime = TimeField(spec, "renewTime");
  r.LeaseTransitions = IntField(spec, "leaseTransitions");
  return std::make_pair(std::move(r), MetaField(*lease, "resourceVersion"));
}

Result<std::string> LeaseLock::Create(const Context& ctx, const LeaderElectionRecord& rec) const {
  json lease = {{"apiVersion", "coordination.k8s.io/v1"}, {"kind", "Lease"},
                {"metadata", {{"name", name_}, {"namespace", ns_}}}, {"spec", SpecOf(rec)}};
  auto r = client_.Create(ctx, lease);
  if (!r.ok()) return r.error();
  return MetaField(*r, "resourceVersion");
}

// The resourceVersion makes the write conditional: if the lease changed since that version was
// read, the server answers 409 and nothing is replaced. The result is the new version.
Result<std::string> LeaseLock::Update(const Context& ctx, const LeaderElectionRecord& rec,
                                      const std::string& resource_version) const {
  json lease = {{"apiVersion", "coordination.k8s.io/v1"}, {"kind", "Lease"},
                {"metadata", {{"name", name_}, {"namespace", ns_}, {"resourceVersion", resource_version}}},
                {"spec", SpecOf(rec)}};
  auto r = client_.Update(ctx, lease);
  if (!r.ok()) return r.error();
  return MetaField(*r, "resourceVersion");
}

Result<std::unique_ptr<LeaderElector>> LeaderElector::New(LeaderElectionConfig cfg) {
  using std::chrono::nanoseconds;
  // A leader gives up after RenewDeadline without a renewal, while the others wait for
  // LeaseDuration, so the difference is its time to stop. With 15s, 10s and a retry period of 2s
  // the checks hold: 15 > 10 and 10 > 2.4.
  if (cfg.LeaseDuration <= cfg.RenewDeadline) return NewError("leaseDuration must be greater than renewDeadline");
  if (cfg.RenewDeadline <= nanoseconds(static_cast<int64_t>(1.2 * static_cast<double>(cfg.RetryPeriod.count())))) {
    return NewError("renewDeadline must be greater than retryPeriod*JitterFactor");
  }
  if (cfg.LeaseDuration <= nanoseconds::zero()) return NewError("leaseDuration must be greater than zero");
  if (cfg.RenewDeadline <= nanoseconds::zero()) return NewError("renewDeadline must be greater than zero");
  if (cfg.RetryPeriod <= nanoseconds::zero()) return NewError("retryPeriod must be greater than zero");
  if (!cfg.Callbacks.OnStartedLeading) return NewError("OnStartedLeading callback must not be nil");
  if (!cfg.Callbacks.OnStoppedLeading) return NewError("OnStoppedLeading callback must not be nil");
  if (!cfg.Lock) return NewError("Lock must not be nil.");
  if (cfg.Lock->Identity().empty()) return NewError("Lock identity is empty");
  if (!cfg.Now) cfg.Now = [] { return std::chrono::steady_clock::now(); };
  return std::unique_ptr<LeaderElector>(new LeaderElector(std::move(cfg)));
}

// The result lies between d and 2.2 times d, so 2s becomes 2s to 4.4s, which keeps candidates from
// retrying in step. The generator is per thread and needs no lock.
std::chrono::nanoseconds LeaderElector::Jittered(std::chrono::nanoseconds d) const {
  thread_local std::mt19937_64 rng(std::random_device{}());
  const double f = std::uniform_real_distribution<double>(0, 1.2)(rng);
  return d + std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * f));
}

// This answers from the last observed record without asking the server, and is false before the
// first observation and after Run has cleared it.
bool LeaderElector::IsLeader() const {
  std::lock_guard<std::mutex> lock(mu_);
  return observed_ && observed_->HolderIdentity == cfg_.Lock->Identity();
}

std::string LeaderElector::GetLeader() const {
  std::lock_guard<std::mutex> lock(mu_);
  return observed_ ? observed_->HolderIdentity : std::string();
}

// True means that the server accepted our write in this call; a failed read, a live lease of
// another holder or a rejected write gives false. Local state takes on our own record only after
// such a write.
bool LeaderElector::TryAcquireOrRenew(const Context& ctx) {
  const std::string me = cfg_.Lock->Identity();
  const std::string now = NowMicroTime();
  LeaderElectionRecord want;
  want.HolderIdentity = me;
  // The lease stores whole seconds, so the duration is rounded up: 1500ms is written as 2.
  want.LeaseDurationSeconds = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(cfg_.LeaseDuration).count());
  want.AcquireTime = now;
  want.RenewTime = now;

  auto current = cfg_.Lock->Get(ctx);
  if (!current.ok()) {
    if (!IsNotFound(current.error())) {
      cfg_.Logger.Warn("error retrieving resource lock", log::String("lock", cfg_.Lock->Describe()), log::Err(current.error()));
      return false;
    }
    auto rv = cfg_.Lock->Create(ctx, want);
    if (!rv.ok()) {
      if (!IsConflict(rv.error())) cfg_.Logger.Warn("error initially creating leader election record", log::Err(rv.error()));
      return false;  // 409: another candidate created it first
    }
    std::lock_guard<std::mutex> lock(mu_);
    observed_ = want;
    observed_rv_ = *rv;
    observed_at_ = cfg_.Now();
    return true;
  }
  auto& [record, rv] = *current;
  const auto mono_now = cfg_.Now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The monotonic time at which this record (any change of it) was first seen.
    if (!observed_ || !(*observed_ == record)) {
      observed_ = record;
      observed_at_ = mono_now;
    }
    // The version is taken even when the record is equal, since a change outside the spec also
    // moves it.
    observed_rv_ = rv;
    // With a 15s LeaseDuration, a record first seen at 100s blocks us until 115s. Each renewal by
    // the holder changes the record and restarts that wait. An empty holder, as Release leaves it,
    // can be replaced at once.
    if (!record.HolderIdentity.empty() && record.HolderIdentity != me && mono_now < observed_at_ + cfg_.LeaseDuration) {
      return false;  // held by another and not yet expired by our own clock
    }
  }
  // A renewal keeps the acquire time and the count; a change of holder raises the count by one,
  // for example from 3 to 4.
  if (record.HolderIdentity == me) {
    want.AcquireTime = record.AcquireTime;
    want.LeaseTransitions = record.LeaseTransitions;
  } else {
    want.LeaseTransitions = record.LeaseTransitions + 1;
  }
  auto updated = cfg_.Lock->Update(ctx, want, rv);
  if (!updated.ok()) {
    if (!IsConflict(updated.error())) cfg_.Logger.Warn("failed to update lock", log::Err(updated.error()));
    return false;  // 409: the record changed under us (another candidate won)
  }
  std::lock_guard<std::mutex> lock(mu_);
  observed_ = want;
  observed_rv_ = *updated;
  observed_at_ = cfg_.Now();
  return true;
}

bool LeaderElector::Acquire(const Context& ctx) {
  cfg_.Logger.Info("attempting to acquire leader lease", log::String("lock", cfg_.Lock->Describe()));
  while (!ctx.Done()) {
    const bool ok = TryAcquireOrRenew(ctx);
    const std::string leader = GetLeader();
    // An empty leader is remembered but not announced, so a holder that returns after a release is
    // reported again.
    if (leader != reported_leader_) {
      reported_leader_ = leader;
      if (cfg_.Callbacks.OnNewLeader && !leader.empty()) cfg_.Callbacks.OnNewLeader(leader);
    }
    if (ok) {
      cfg_.Logger.Info("successfully acquired lease", log::String("lock", cfg_.Lock->Describe()));
      return true;
    }
    if (ctx.WaitFor(Jittered(cfg_.RetryPeriod))) break;
  }
  return false;
}

// Each successful renewal starts a fresh deadline. With a 10s deadline and 2s retries, attempts
// that fail at once run at 0, 2, 4, 6 and 8 seconds, and then leadership is given up.
void LeaderElector::Renew(const Context& ctx) {
  while (!ctx.Done()) {
    // Renew within the deadline, retrying every retry period.
    const auto deadline = cfg_.Now() + cfg_.RenewDeadline;
    // The timeout context is also handed to the requests, so the limit covers them and not just
    // the waits between them.
    auto [attempt, cancel] = WithTimeout(ctx, cfg_.RenewDeadline);
    bool renewed = false;
    while (!attempt.Done() && cfg_.Now() < deadline) {
      if ((renewed = TryAcquireOrRenew(attempt))) break;
      if (attempt.WaitFor(cfg_.RetryPeriod)) break;
    }
    cancel();
    if (!renewed) {
      if (!ctx.Done()) cfg_.Logger.Info("failed to renew lease", log::String("lock", cfg_.Lock->Describe()));
      return;
    }
    if (ctx.WaitFor(cfg_.RetryPeriod)) return;
  }
}

// State is copied under the lock and the requests run without it, so IsLeader and GetLeader are
// not held up by the network.
void LeaderElector::Release() {
  LeaderElectionRecord rec;
  std::string rv;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!observed_ || observed_->HolderIdentity != cfg_.Lock->Identity()) return;
    rec = *observed_;
    rv = observed_rv_;
  }
  // Clearing the holder lets another candidate take over without waiting for expiry; the
  // transition count stays for it to continue.
  rec.HolderIdentity.clear();
  rec.LeaseDurationSeconds = 1;
  rec.RenewTime = NowMicroTime();
  // The caller's context has already ended here, so the request needs one of its own, bounded by
  // RenewDeadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), cfg_.RenewDeadline);
  auto r = cfg_.Lock->Update(ctx, rec, rv);
  if (!r.ok() && IsConflict(r.error())) {
    // A renewal cut short by the stop may have been applied without its answer reaching us: the
    // version we hold is then stale. Read the record again and release it only if it is still
    // ours.
    auto current = cfg_.Lock->Get(ctx);
    if (current.ok() && current->first.HolderIdentity == cfg_.Lock->Identity()) {
      r = cfg_.Lock->Update(ctx, rec, current->second);
    }
  }
  cancel();
  if (!r.ok()) cfg_.Logger.Warn("failed to release lock", log::Err(r.error()));
}

void LeaderElector::Run(const Context& ctx) {
  auto [run_ctx, cancel] = WithCancel(ctx);
  std::thread leading;
  if (Acquire(run_ctx)) {
    leading = std::thread([this, c = run_ctx] { cfg_.Callbacks.OnStartedLeading(c); });
    Renew(run_ctx);
  }
  // Cancelling has to come before the join: OnStartedLeading must return once its context ends, or
  // Run blocks here.
  cancel();
  if (leading.joinable()) leading.join();
  // Releasing after the join means our work has ended before another candidate can take the lease.
  // The test uses ctx because run_ctx is cancelled in every case; after a failed renewal with ctx
  // still live, nothing is released.
  if (cfg_.ReleaseOnCancel && ctx.Done()) Release();
  {
    std::lock_guard<std::mutex> lock(mu_);
    observed_.reset();  // a later run starts by observing anew
  }
  // This is called even when the lease was never acquired, and IsLeader is already false by then.
  cfg_.Callbacks.OnStoppedLeading();
}

}  // namespace kes::k8sclient::leaderelection
