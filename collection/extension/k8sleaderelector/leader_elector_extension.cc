/*
 * Competes for a Kubernetes Lease on one background thread and relays each gain or loss of
 * leadership to the registered callbacks. Start builds the elector and launches the thread; the
 * elector calls StartedLeading and StoppedLeading, which flip is_leader_ and walk the callback
 * list. mu_ covers both the flag and the list, so a pair added late is started either by
 * SetCallBackFuncs or by the next StartedLeading, not by both.
 */
#include "collection/extension/k8sleaderelector/leader_elector_extension.h"

#include <openssl/rand.h>

#include <random>

namespace kes::k8sleaderelector {

std::string NewLeaseHolderID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // When OpenSSL's generator fails, each byte is the low 8 bits of its own random_device draw,
    // so an identifier still comes out.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // Version and variant bits: 0xff becomes 0x4f in b[6] and 0xbf in b[8], so the third group
  // starts with 4 and the fourth with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

LeaderElectionExtension::LeaderElectionExtension(Config cfg, std::shared_ptr<k8sclient::rest::RESTClient> client,
                                                 log::Logger logger, std::string lease_holder_id)
    : config_(std::move(cfg)), client_(std::move(client)), logger_(std::move(logger)), lease_holder_id_(std::move(lease_holder_id)) {}

// Covers an extension destroyed without Shutdown, since destroying a joinable std::thread
// terminates the process. Cancel comes before join because the loop ends only on a cancelled
// context.
LeaderElectionExtension::~LeaderElectionExtension() {
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
}

Error LeaderElectionExtension::Start(const Context&, const std::shared_ptr<component::Host>&) {
  logger_.Info("Starting k8s leader elector with UUID", log::String("UUID", lease_holder_id_));
  // The election hangs on its own context, not on the one passed to Start, so it can outlast that
  // call.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel_ = cancel;
  namespace le = k8sclient::leaderelection;
  le::LeaderElectionConfig ec;
  ec.Lock = std::make_shared<le::LeaseLock>(client_, config_.LeaseNamespace, config_.LeaseName, lease_holder_id_);
  ec.LeaseDuration = config_.LeaseDuration;
  ec.RenewDeadline = config_.RenewDeadline;
  ec.RetryPeriod = config_.RetryPeriod;
  ec.Callbacks.OnStartedLeading = [this](const Context& c) { StartedLeading(c); };
  ec.Callbacks.OnStoppedLeading = [this] { StoppedLeading(); };
  ec.Logger = logger_;
  auto elector = le::LeaderElector::New(std::move(ec));
  if (!elector.ok()) {
    logger_.Error("Failed to create k8s leader elector", log::NamedError("error", elector.error()));
    return elector.error();
  }
  // The thread owns a copy of the context and a share of the elector, but it uses the extension
  // through this and must be joined before the members go.
  task_ = std::thread([this, ctx = ctx, e = std::shared_ptr<le::LeaderElector>(std::move(*elector))] {
    while (true) {
      e->Run(ctx);
      // Run returns both on cancellation and on a lost lease; only the latter goes round again to
      // compete anew.
      if (ctx.Done()) return;
      logger_.Info("Leader lease lost. Returning to standby mode...");
    }
  });
  return Error();
}

Error LeaderElectionExtension::Shutdown(const Context&) {
  logger_.Info("Stopping k8s leader elector with UUID", log::String("UUID", lease_holder_id_));
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
  return Error();
}

void LeaderElectionExtension::SetCallBackFuncs(std::function<void(const Context&)> on_start_leading,
                                               std::function<void()> on_stop_leading) {
  std::lock_guard<std::mutex> lock(mu_);
  call_back_funcs_.push_back({std::move(on_start_leading), std::move(on_stop_leading)});
  // A pair registered while leading is started at once on the caller's thread. It gets the
  // background context, so it learns of a lost lease through on_stop_leading alone.
  if (is_leader_ && call_back_funcs_.back().on_start_leading) call_back_funcs_.back().on_start_leading(Context::Background());
}

bool LeaderElectionExtension::IsLeader() const {
  std::lock_guard<std::mutex> lock(mu_);
  return is_leader_;
}

void LeaderElectionExtension::StartedLeading(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  is_leader_ = true;
  for (const auto& cb : call_back_funcs_) {
    if (cb.on_start_leading) cb.on_start_leading(ctx);
  }
}

void LeaderElectionExtension::StoppedLeading() {
  std::lock_guard<std::mutex> lock(mu_);
  is_leader_ = false;
  for (const auto& cb : call_back_funcs_) {
    if (cb.on_stop_leading) cb.on_stop_leading();
  }
}

}  // namespace kes::k8sleaderelector
