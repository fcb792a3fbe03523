// The Kubernetes leader election extension: one background thread competes for a Lease from
// Start to Shutdown; receivers that must run on one collector only register a start and a stop
// callback with SetCallBackFuncs and are started while this instance leads.
//
// Callbacks run under the extension's lock, one at a time in registration order: they must
// return promptly and must not call SetCallBackFuncs. Leadership starts on the election's thread,
// ends on the extension's thread. The lease is not released at Shutdown: another instance takes
// it over once it has stood unrenewed for lease_duration.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "collection/extension/k8sleaderelector/config.h"
#include "collection/pkg/k8sclient/leaderelection/leader_elector.h"
#include "core/extension/extension.h"

namespace kes::k8sleaderelector {

// What receivers look for among the host's extensions.
class LeaderElection {
 public:
  virtual ~LeaderElection() = default;
  virtual void SetCallBackFuncs(std::function<void(const Context&)> on_start_leading,
                                std::function<void()> on_stop_leading) = 0;
};

class LeaderElectionExtension final : public extension::Extension, public LeaderElection {
 public:
  LeaderElectionExtension(Config cfg, std::shared_ptr<k8sclient::rest::RESTClient> client, log::Logger logger,
                          std::string lease_holder_id);
  ~LeaderElectionExtension() override;

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  Error Shutdown(const Context& ctx) override;
  void SetCallBackFuncs(std::function<void(const Context&)> on_start_leading, std::function<void()> on_stop_leading) override;

  const std::string& LeaseHolderID() const { return lease_holder_id_; }
  bool IsLeader() const;

 private:
  struct CallBackFuncs {
    std::function<void(const Context&)> on_start_leading;
    std::function<void()> on_stop_leading;
  };
  void StartedLeading(const Context& ctx);
  void StoppedLeading();

  const Config config_;
  std::shared_ptr<k8sclient::rest::RESTClient> client_;
  log::Logger logger_;
  const std::string lease_holder_id_;
  CancelFunc cancel_;
  std::thread task_;
  mutable std::mutex mu_;
  std::vector<CallBackFuncs> call_back_funcs_;
  bool is_leader_ = false;
};

// A random version 4 UUID in its 36-character lower-case form.
std::string NewLeaseHolderID();

}  // namespace kes::k8sleaderelector
