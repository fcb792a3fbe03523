// The collector: resolves and validates the configuration, builds and starts the service, then
// waits on the calling thread for an operating-system signal or a fatal component error;
// SIGHUP reloads (only the changed receivers when partial reload is on and applies, otherwise a
// new service), SIGINT and SIGTERM shut everything down in order.
//
// Signals: SIGHUP, SIGINT and SIGTERM must be blocked in every thread of the process (main does
// it before any thread starts, BlockSignals). Run then owns one signal thread that takes them
// from the kernel and hands them to the run loop, so a signal that arrives during start-up waits
// for the loop and is neither lost nor fatal. With DisableGracefulShutdown the signal thread
// leaves SIGINT and SIGTERM to the operating system's default action.
#pragma once

#include <atomic>
#include <csignal>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/kescol/config.h"
#include "core/kescol/log_buffer.h"
#include "core/kescol/partial_reload.h"
#include "core/kescol/settings.h"
#include "core/service/service.h"

namespace kes::kescol {

// The collector's phases.
enum class State : int { kStarting = 0, kRunning = 1, kClosing = 2, kClosed = 3 };

// Blocks SIGHUP, SIGINT and SIGTERM in the calling thread and in every thread it starts later.
void BlockSignals();

// The name a signal is logged with: "hangup", "interrupt", "terminated".
std::string_view SignalName(int sig);

class Collector {
 public:
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Runs until shutdown. No error after a clean shutdown; a fatal component error is returned
  // (with the shutdown's errors) after the orderly shutdown.
  Error Run(const Context& ctx);
  // Checks the configuration and that its pipelines can be built; starts nothing.
  Error DryRun(const Context& ctx);

  State GetState() const { return static_cast<State>(state_.load()); }

  // Hands a signal to the run loop as the signal thread does: at most 3 wait, later ones are
  // dropped. Safe from any thread.
  void DeliverSignal(int sig);

 private:
  friend Result<std::unique_ptr<Collector>> NewCollector(const CollectorSettings& settings);
  Collector() = default;

  Error SetupConfigurationComponents(const Context& ctx);
  Error ReloadConfiguration(const Context& ctx);
  // Whether the partial path handled the reload (false when it does not apply or the new
  // configuration cannot be resolved, the full reload then reporting the failure), or the error of
  // a partial reload that was attempted and failed.
  Result<bool> TryPartialReceiverReload(const Context& ctx);
  Error shutdown(const Context& ctx);
  void ReplayStartupLogs(const std::shared_ptr<log::Core>& core);

  // The signal hand-off.
  struct Signals {
    std::mutex mu;
    std::deque<int> queue;
    std::function<void()> waker;
  };
  std::optional<int> TakeSignal();
  void SetWaker(std::function<void()> waker);

  CollectorSettings set_;
  logcore::BuildFunc build_zap_logger_;
  std::unique_ptr<ConfigProvider> config_provider_;
  std::unique_ptr<service::Service> service_;
  std::atomic<int> state_{0};
  Signals signals_;
  service::status::AsyncErrorChannel async_error_channel_;
  std::shared_ptr<BufferedCore> bc_;
  std::shared_ptr<CollectorCore> cc_;
  std::function<void(std::shared_ptr<log::Core>)> update_config_provider_logger_;
  std::optional<ConfigFingerprint> current_fingerprint_;
};

// The collector's own logger writes to the start-up buffer until the first service exists. The
// provider's creation error is returned unchanged.
Result<std::unique_ptr<Collector>> NewCollector(const CollectorSettings& settings);

}  // namespace kes::kescol
