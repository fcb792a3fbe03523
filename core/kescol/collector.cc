/*
 * Takes a configured service through start, reload and shutdown on the thread that calls Run.
 * NewCollector wires a log buffer into the config provider; SetupConfigurationComponents then
 * resolves, validates and builds, both at first start and on a full reload. A helper thread turns
 * kernel signals into queue entries and component failures arrive over async_error_channel_; the
 * run loop consumes both. The queue and its waker share one mutex, and state_ is atomic so that
 * other threads can read the phase. DryRun takes the same resolve and validate steps but leaves
 * the state, service and fingerprint alone.
 */
#include "core/kescol/collector.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <utility>

#include "core/extension/extensioncapabilities/extensioncapabilities.h"
#include "core/log/field.h"
#include "core/kescol/internal/grpclog/grpclog.h"
#include "core/kescol/redaction.h"

namespace kes::kescol {

namespace {

constexpr size_t kSignalCapacity = 3;

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Takes the subscribed signals from the kernel (they are blocked in every thread) and hands them
// to the collector until destroyed.
class SignalThread {
 public:
  SignalThread(std::function<void(int)> deliver, bool graceful) {
    // The eventfd has to exist before the thread starts, because Loop reads stop_fd_ without a
    // lock.
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::jthread([this, deliver = std::move(deliver), graceful] { Loop(deliver, graceful); });
  }
  ~SignalThread() {
    // Writing to the eventfd makes it readable, which ends a poll that has no timeout. The
    // descriptor is closed only after the join, since Loop polls it until it returns.
    if (stop_fd_ >= 0) {
      const uint64_t one = 1;
      (void)!write(stop_fd_, &one, sizeof(one));
    }
    if (thread_.joinable()) thread_.join();
    if (stop_fd_ >= 0) close(stop_fd_);
  }

 private:
  void Loop(const std::function<void(int)>& deliver, bool graceful) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    if (graceful) {
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
    } else {
      // The operating system's default action applies to these: let them reach this thread.
      sigset_t dfl;
      sigemptyset(&dfl);
      sigaddset(&dfl, SIGINT);
      sigaddset(&dfl, SIGTERM);
      // Unblocking in this one thread is enough: the kernel gives a process-wide SIGINT to a
      // thread that does not block it, and the default action ends the whole process. Neither
      // signal is in set, so the signalfd does not consume them.
      pthread_sigmask(SIG_UNBLOCK, &dfl, nullptr);
    }
    // A signalfd reads pending signals, so those in set must stay blocked in every thread;
    // otherwise their normal disposition would take them first.
    const int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    if (sfd < 0) return;
    for (;;) {
      pollfd fds[2] = {{sfd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        // An interrupted poll is simply repeated; any other failure ends the thread.
        if (errno == EINTR) continue;
        break;
      }
      // Stop is checked first, so when both descriptors are ready the signal stays pending in the
      // kernel and is not delivered.
      if (fds[1].revents != 0) break;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (read(sfd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
          deliver(static_cast<int>(info.ssi_signo));
        }
      }
    }
    close(sfd);
  }

  int stop_fd_ = -1;
  std::jthread thread_;
};

service::hostcapabilities::moduleinfo::ModuleInfos MakeModuleInfos(const Factories& f) {
  service::hostcapabilities::moduleinfo::ModuleInfos out;
  const auto fill = [](const ModuleMap& m, std::map<component::Type, service::hostcapabilities::moduleinfo::ModuleInfo>& dst) {
    for (const auto& [t, text] : m) dst[t] = {text};
  };
  fill(f.ReceiverModules, out.Receiver);
  fill(f.ProcessorModules, out.Processor);
  fill(f.ExporterModules, out.Exporter);
  fill(f.ExtensionModules, out.Extension);
  fill(f.ConnectorModules, out.Connector);
  return out;
}

// The factory function is called again for each setup, partial reload attempt and dry run. With no
// function set, the result is an empty Factories and not an error.
Result<Factories> FactoriesOf(const CollectorSettings& set) {
  return set.Factories ? set.Factories() : Result<Factories>(Factories{});
}

// What a running service and a dry run both take: the build, the configurations and factories of
// the pipeline components, and the telemetry factory.
service::Settings PipelineSettings(const component::BuildInfo& info, const Config& cfg, const Factories& f) {
  service::Settings ss;
  ss.BuildInfo = info;
  ss.ReceiversConfigs = cfg.Receivers;
  ss.ReceiversFactories = f.Receivers;
  ss.ProcessorsConfigs = cfg.Processors;
  ss.ProcessorsFactories = f.Processors;
  ss.ExportersConfigs = cfg.Exporters;
  ss.ExportersFactories = f.Exporters;
  ss.ConnectorsConfigs = cfg.Connectors;
  ss.ConnectorsFactories = f.Connectors;
  ss.TelemetryFactory = f.Telemetry;
  return ss;
}

// A lone error comes back unchanged, without a prefix; two are joined in argument order, so "a"
// and "b" give "a; b". Two empty errors give an empty one, which is how a clean shutdown is
// reported.
Error CombineShutdown(const Error& first, const Error& second) {
  if (!second) return first;
  if (!first) return second;
  return Join({first, second}, "; ");
}

}  // namespace

// SIG_BLOCK adds to the thread's mask, so Run can repeat a call that main has already made. A
// blocked signal stays pending, but standard signals do not pile up there: two SIGHUPs pending
// together count as one.
void BlockSignals() {
  sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string_view SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "unknown signal";
  }
}

Result<std::unique_ptr<Collector>> NewCollector(const CollectorSettings& settings) {
  // The constructor is private and open to this friend function only, so std::make_unique cannot
  // be used.
  std::unique_ptr<Collector> c(new Collector());
  c->set_ = settings;
  c->bc_ = std::make_shared<BufferedCore>(log::Level::kDebug);
  // The provider's loggers keep pointing at cc_ while the core behind it changes from the buffer
  // to that of the current service.
  c->cc_ = std::make_shared<CollectorCore>(c->bc_);
  log::Logger logger(c->cc_);
  for (const auto& opt : settings.LoggingOptions) logger = opt(logger);
  // The loggers go into the collector's own copy of the settings, and must be there before
  // NewConfigProvider is given them.
  auto& rs = c->set_.ConfigProviderSettings.ResolverSettings;
  rs.ProviderSettings.Logger = logger;
  rs.ConverterSettings.Logger = logger;
  auto provider = NewConfigProvider(c->set_.ConfigProviderSettings);
  if (!provider.ok()) return provider.error();
  c->config_provider_ = std::move(*provider);
  c->build_zap_logger_ = [](const logcore::LoggerConfig& cfg, const std::vector<logcore::Option>& opts) {
    return logcore::Build(cfg, opts);
  };
  c->update_config_provider_logger_ = [cc = c->cc_](std::shared_ptr<log::Core> core) { cc->SetCore(std::move(core)); };
  return c;
}

Collector::~Collector() = default;

void Collector::DeliverSignal(int sig) {
  std::lock_guard<std::mutex> lock(signals_.mu);
  // A full queue drops the newcomer and does not block the sender: with three SIGHUPs waiting, a
  // SIGTERM delivered now is lost.
  if (signals_.queue.size() >= kSignalCapacity) return;
  signals_.queue.push_back(sig);
  // The waker runs with mu held, so it must not call DeliverSignal, TakeSignal or SetWaker.
  if (signals_.waker) signals_.waker();
}

std::optional<int> Collector::TakeSignal() {
  std::lock_guard<std::mutex> lock(signals_.mu);
  if (signals_.queue.empty()) return std::nullopt;
  int sig = signals_.queue.front();
  signals_.queue.pop_front();
  return sig;
}

void Collector::SetWaker(std::function<void()> waker) {
  std::lock_guard<std::mutex> lock(signals_.mu);
  signals_.waker = std::move(waker);
  // A signal may have been queued after the loop's last TakeSignal, when no waker was set. Firing
  // at once keeps the loop from sleeping in Receive while that signal waits.
  if (signals_.waker && !signals_.queue.empty()) signals_.waker();
}

void Collector::ReplayStartupLogs(const std::shared_ptr<log::Core>& core) { ReplayLogs(bc_->TakeLogs(), core); }

Error Collector::SetupConfigurationComponents(const Context& ctx) {
  state_.store(static_cast<int>(State::kStarting));
  auto factories = FactoriesOf(set_);
  if (!factories.ok()) return Wrap(factories.error(), "failed to initialize factories");
  auto resolved = config_provider_->GetWithConf(ctx, *factories);
  if (!resolved.ok()) return Wrap(resolved.error(), "failed to get config");
  const Config& cfg = resolved->config;
  if (Error err = ValidateConfig(cfg)) return Wrap(err, "invalid configuration");

  // Held locally until the service has started, so that current_fingerprint_ describes a
  // configuration that really runs.
  std::optional<ConfigFingerprint> fingerprint;
  if (service::ReceiverPartialReloadEnabled()) {
    auto fp = FingerprintForPartialReload(resolved->conf, cfg.Service.Pipelines, cfg.Service.Extensions);
    if (!fp.ok()) return fp.error();
    fingerprint = std::move(*fp);
  }

  auto effective = MarshalConfig(cfg);
  if (!effective.ok()) return Wrap(effective.error(), "could not marshal configuration");
  std::optional<confmap::Conf> unexpanded = RedactByMirroring(config_provider_->UnexpandedConf(), *effective);

  logcore::BuildFunc build = build_zap_logger_;
  if (!set_.LoggingOptions.empty()) {
    // The collector's options go after those the service passes. Both captures are copies, so the
    // function does not depend on the collector staying alive.
    build = [inner = build_zap_logger_, extra = set_.LoggingOptions](const logcore::LoggerConfig& lc,
                                                                  const std::vector<logcore::Option>& opts) {
      std::vector<logcore::Option> all = opts;
      all.insert(all.end(), extra.begin(), extra.end());
      return inner(lc, all);
    };
  }

  service::Settings ss = PipelineSettings(set_.BuildInfo, cfg, *factories);
  ss.ConfigSnapshot = extensioncapabilities::NewConfigSnapshot(*effective, unexpanded);
  ss.CollectorConf = *effective;
  ss.ExtensionsConfigs = cfg.Extensions;
  ss.ExtensionsFactories = factories->Extensions;
  ss.ModuleInfos = MakeModuleInfos(*factories);
  // What the service reports here is what the loop in Run receives as a fatal error.
  ss.AsyncErrorChannel = async_error_channel_;
  ss.BuildZapLogger = build;
  auto svc = service::New(ctx, ss, cfg.Service);
  if (!svc.ok()) return svc.error();
  service_ = std::move(*svc);

  const std::shared_ptr<log::Core>& core = service_->Logger().Core();
  // The core is switched before the replay, so a line logged in between goes to the service's
  // logger and not into a buffer whose contents were already taken.
  update_config_provider_logger_(core);
  ReplayStartupLogs(core);
  if (!set_.SkipSettingGRPCLogger) grpclog::SetLogger(service_->Logger());

  // A failed start may leave some components running, so the service is shut down here and any
  // error from that is appended to the start error.
  if (Error err = service_->Start(ctx)) {
    return CombineShutdown(err, service_->Shutdown(ctx));
  }
  if (service::ReceiverPartialReloadEnabled()) current_fingerprint_ = std::move(fingerprint);
  state_.store(static_cast<int>(State::kRunning));
  return Error();
}

Error Collector::Run(const Context& ctx) {
  // Threads started from here on (the signal thread, the service's) inherit the mask.
  BlockSignals();
  std::optional<SignalThread> signal_thread;
  signal_thread.emplace([this](int sig) { DeliverSignal(sig); }, !set_.DisableGracefulShutdown);

  if (Error err = SetupConfigurationComponents(ctx)) {
    state_.store(static_cast<int>(State::kClosed));
    // Setup can fail before a service logger exists, and then the buffered lines have nowhere else
    // to go.
    auto fallback = NewFallbackLogger(set_.LoggingOptions);
    if (!fallback.ok()) return Join({err, Wrap(fallback.error(), "unable to create fallback logger")});
    ReplayStartupLogs(fallback->Core());
    fallback->Sync().IgnoreError();
    return err;
  }

  Error fatal;
  for (;;) {
    // Queued signals are taken before component errors, one per pass, so several waiting SIGHUPs
    // each cause their own reload.
    if (std::optional<int> sig = TakeSignal()) {
      service_->Logger().Info("Received signal from OS", log::String("signal", std::string(SignalName(*sig))));
      if (*sig == SIGHUP) {
        if (Error err = ReloadConfiguration(ctx)) return err;
        continue;
      }
      break;
    }
    Error err = async_error_channel_.TryReceive();
    if (!err) {
      auto [wait_ctx, cancel] = WithCancel(Context::Background());
      // Cancelling wait_ctx is how a signal interrupts Receive. A wake-up that brings no error
      // goes back to the top of the loop, where TakeSignal finds the signal.
      SetWaker(cancel);
      err = async_error_channel_.Receive(wait_ctx);
      // The waker is cleared once the wait is over, so later signals are only queued until the
      // next wait.
      SetWaker(nullptr);
      cancel();
    }
    if (err) {
      service_->Logger().Error("Asynchronous error received, terminating process", log::Err(err));
      fatal = err;
      break;
    }
  }
  // This joins the signal thread, so nothing more is queued while the shutdown runs.
  signal_thread.reset();
  return CombineShutdown(fatal, shutdown(ctx));
}

Error Collector::ReloadConfiguration(const Context& ctx) {
  if (service::ReceiverPartialReloadEnabled() && current_fingerprint_) {
    auto handled = TryPartialReceiverReload(ctx);
    if (handled.ok() && *handled) return Error();
    if (!handled.ok()) {
      service_->Logger().Warn("Partial receiver reload failed, falling back to full reload", log::Err(handled.error()));
    }
  }
  service_->Logger().Warn("Config updated, restart service");
  state_.store(static_cast<int>(State::kClosing));
  // The old service is down before the new configuration is set up, so a configuration that fails
  // here ends the run.
  if (Error err = service_->Shutdown(ctx)) return Wrap(err, "failed to shutdown the retiring config");
  if (Error err = SetupConfigurationComponents(ctx)) return Wrap(err, "failed to setup configuration components");
  return Error();
}

Result<bool> Collector::TryPartialReceiverReload(const Context& ctx) {
  auto factories = FactoriesOf(set_);
  if (!factories.ok()) return false;
  auto resolved = config_provider_->GetWithConf(ctx, *factories);
  if (!resolved.ok()) return false;
  const Config& cfg = resolved->config;
  if (ValidateConfig(cfg)) return false;
  auto fp = FingerprintForPartialReload(resolved->conf, cfg.Service.Pipelines, cfg.Service.Extensions);
  if (!fp.ok()) return false;
  const auto is_connector = [&cfg](const component::ID& id) { return cfg.Connectors.count(id) > 0; };
  if (!ReceiversOnlyChanged(*current_fingerprint_, *fp, is_connector)) return false;
  service_->Logger().Info("Config updated, performing partial receiver reload");
  service::ChangedReceivers changed;
  // Only IDs present on both sides with different hashes are collected. With old {a:1, b:2} and
  // new {a:1, b:3, c:4} the set is {b}; the added c reaches the service through the full receiver
  // and pipeline configuration.
  for (const auto& [id, h] : current_fingerprint_->receiver_hashes) {
    auto it = fp->receiver_hashes.find(id);
    if (it != fp->receiver_hashes.end() && it->second != h) changed.insert(id);
  }
  if (Error err = service_->UpdateReceivers(ctx, changed, cfg.Receivers, factories->Receivers, cfg.Service.Pipelines)) {
    return Wrap(err, "partial receiver reload failed");
  }
  // Updated only on success, so the next reload is compared with what the service now runs.
  current_fingerprint_ = std::move(*fp);
  return true;
}

Error Collector::shutdown(const Context& ctx) {
  state_.store(static_cast<int>(State::kClosing));
  Error provider_err;
  // A provider error does not stop the service from being shut down; both are kept and combined at
  // the end.
  if (Error err = config_provider_->Shutdown(ctx)) provider_err = Wrap(err, "failed to shutdown config provider");
  Error service_err;
  if (service_) {
    if (Error err = service_->Shutdown(ctx)) service_err = Wrap(err, "failed to shutdown service after error");
  }
  state_.store(static_cast<int>(State::kClosed));
  return CombineShutdown(provider_err, service_err);
}

Error Collector::DryRun(const Context& ctx) {
  auto factories = FactoriesOf(set_);
  if (!factories.ok()) return Wrap(factories.error(), "failed to initialize factories");
  auto resolved = config_provider_->GetWithConf(ctx, *factories);
  if (!resolved.ok()) return Wrap(resolved.error(), "failed to get config");
  const Config& cfg = resolved->config;
  if (Error err = ValidateConfig(cfg)) return err;
  const service::Settings ss = PipelineSettings(set_.BuildInfo, cfg, *factories);
  // Only the pipelines are copied, and PipelineSettings sets no extensions, so extensions are not
  // part of this check.
  service::Config sc;
  sc.Pipelines = cfg.Service.Pipelines;
  return service::Validate(ctx, ss, sc);
}

}  // namespace kes::kescol
