/*
 * Builds, starts, updates and shuts down the service: its telemetry, its pipeline graph and its
 * extensions. New creates the parts in dependency order, from resource and logger to the
 * providers, the graph and the extensions, and keeps them in Service::Impl, on which the other
 * methods work. Start brings the extensions up before the pipelines; Shutdown stops the pipelines
 * first, then the extensions, and telemetry last. The graph settings made by New are kept because
 * UpdateReceivers needs them again. Validate only builds a throwaway graph with silent telemetry.
 * Start is meant to follow a successful New.
 */
#include "core/service/service.h"

#include <sched.h>

#include <string_view>
#include <thread>
#include <utility>

#include "core/log/field.h"
#include "core/telemetryapi/metric.h"
#include "core/telemetryapi/trace.h"
#include "core/service/internal/graph/graph.h"
#include "core/service/internal/graph/host.h"
#include "core/service/internal/metadata/feature_gates.h"
#include "core/service/internal/metricviews/metricviews.h"
#include "core/service/internal/proctelemetry/proctelemetry.h"

namespace kes::service {

namespace cs = componentstatus;

// ---- service::telemetry ----------------------------------------------------------------------

Error TelemetryConfig::Unmarshal(confmap::Conf& conf) {
  // Decoding is done by the record held in cfg_, so one must be set beforehand.
  if (!cfg_) return NewError("service::telemetry has no configuration record");
  return cfg_->UnmarshalConfig(conf, {});
}

Error TelemetryConfig::Marshal(confmap::Conf& conf) const {
  if (!cfg_) return Error();
  auto v = cfg_->MarshalConfig(conf.EncoderOptions());
  if (!v.ok()) return v.error();
  return conf.Merge(confmap::Conf::NewFromStringMap(*v));
}

// A missing record counts as valid, which fits New, where the factory's default is used instead.
Error TelemetryConfig::Validate() const { return cfg_ ? cfg_->ValidateConfig() : Error(); }

// ---- the service ---------------------------------------------------------------------------

namespace {

// The operating system the program was built for, by the names the process metrics know.
#if defined(__linux__)
constexpr std::string_view kOSName = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kOSName = "darwin";
#elif defined(_WIN32)
constexpr std::string_view kOSName = "windows";
#elif defined(__FreeBSD__)
constexpr std::string_view kOSName = "freebsd";
#elif defined(__OpenBSD__)
constexpr std::string_view kOSName = "openbsd";
#elif defined(__sun)
constexpr std::string_view kOSName = "solaris";
#else
constexpr std::string_view kOSName = "unknown";
#endif

// The fallback name "unknown" matches nothing, so New then logs a warning instead of registering
// the metrics.
bool ProcessMetricsSupported(std::string_view os) {
  for (std::string_view s : {"linux", "darwin", "windows", "freebsd", "openbsd", "solaris", "plan9"}) {
    if (os == s) return true;
  }
  return false;
}

// The processors this process may run on.
int64_t NumCPU() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process is allowed, which can be fewer than the
  // machine has: a process bound to 2 of 8 gets 2. If the call fails, the portable count below is
  // used.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  // hardware_concurrency may return 0 when the count is not known, and 1 is reported then.
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

struct Builders {
  std::shared_ptr<builders::ReceiverBuilder> receivers;
  std::shared_ptr<builders::ProcessorBuilder> processors;
  std::shared_ptr<builders::ExporterBuilder> exporters;
  std::shared_ptr<builders::ConnectorBuilder> connectors;
};

Builders PipelineBuilders(const Settings& set) {
  return {builders::NewReceiver(set.ReceiversConfigs, set.ReceiversFactories),
          builders::NewProcessor(set.ProcessorsConfigs, set.ProcessorsFactories),
          builders::NewExporter(set.ExportersConfigs, set.ExportersFactories),
          builders::NewConnector(set.ConnectorsConfigs, set.ConnectorsFactories)};
}

// The logger build: the given one (the standard build when unset), with the service's own
// logging options appended to whatever options the telemetry factory passes.
logcore::BuildFunc LoggerBuilder(const Settings& set) {
  logcore::BuildFunc build = set.BuildZapLogger;
  if (!build) {
    build = [](const logcore::LoggerConfig& c, const std::vector<logcore::Option>& opts) {
      return logcore::Build(c, opts);
    };
  }
  if (set.LoggingOptions.empty()) return build;
  // The lambda holds copies of build and of the extra options, so it stays valid after set is
  // gone. With options [a, b] from the factory and [c] from the settings, build receives [a, b,
  // c].
  return [build, extra = set.LoggingOptions](const logcore::LoggerConfig& c,
                                             const std::vector<logcore::Option>& opts) {
    std::vector<logcore::Option> all;
    all.reserve(opts.size() + extra.size());
    all.insert(all.end(), opts.begin(), opts.end());
    all.insert(all.end(), extra.begin(), extra.end());
    return build(c, all);
  };
}

}  // namespace

// New fills the fields as it progresses, so after a failure some are still empty;
// CleanUpAfterFailure therefore tests the providers and the logger's shutdown function before
// using them. The graph and the extensions hang on the host.
struct Service::Impl {
  component::BuildInfo build_info;
  component::TelemetrySettings telemetry_settings;
  std::shared_ptr<graph::Host> host;
  std::optional<extensioncapabilities::ConfigSnapshot> config_snapshot;
  component::ShutdownFunc logger_shutdown_func;
  std::shared_ptr<servicetelemetry::MeterProvider> meter_provider;
  std::shared_ptr<servicetelemetry::TracerProvider> tracer_provider;
  graph::Settings graph_settings;

  // Everything created from the logger on is released here when New fails: the graph and the
  // extensions are dropped unstarted, then the tracer and meter providers are shut down, the
  // error is logged and the logger is shut down. The shutdown failures join the returned error.
  Error CleanUpAfterFailure(const Context& ctx, Error err) {
    // err goes first so that the cause leads the joined text. New must return right after this
    // call, since its reference to the host may no longer be valid once host is reset.
    std::vector<Error> errs{err};
    host.reset();
    // These settings hold their own copies of the telemetry settings, the builders and the
    // reporter, and must let go of them too.
    graph_settings = graph::Settings{};
    if (tracer_provider) errs.push_back(tracer_provider->Shutdown(ctx));
    if (meter_provider) errs.push_back(meter_provider->Shutdown(ctx));
    // The logger must still work here, so its shutdown comes after this line.
    telemetry_settings.Logger.Error("error found during service initialization", log::Err(err));
    if (logger_shutdown_func) errs.push_back(logger_shutdown_func.Shutdown(ctx));
    return Join(errs, "; ");
  }
};

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because destroying the unique_ptr needs the full type.
Service::~Service() = default;

const log::Logger& Service::Logger() const { return impl_->telemetry_settings.Logger; }
const component::TelemetrySettings& Service::TelemetrySettings() const { return impl_->telemetry_settings; }

Result<std::unique_ptr<Service>> New(const Context& ctx, const Settings& set, const Config& cfg) {
  auto s = std::make_unique<Service::Impl>();

  // The snapshot offered to the extensions at start.
  s->config_snapshot = set.ConfigSnapshot;
  // A given snapshot wins. Otherwise one is made from CollectorConf, and with neither the field
  // stays empty and Start skips the notice.
  if (!s->config_snapshot && set.CollectorConf) {
    s->config_snapshot = extensioncapabilities::NewConfigSnapshot(set.CollectorConf, std::nullopt);
  }

  Builders b = PipelineBuilders(set);
  s->build_info = set.BuildInfo;
  s->host = std::make_shared<graph::Host>();
  graph::Host& host = *s->host;
  host.AsyncErrorChannel = set.AsyncErrorChannel;
  host.SetReceivers(b.receivers);
  host.Processors = b.processors;
  host.Exporters = b.exporters;
  host.Connectors = b.connectors;
  host.Extensions = builders::NewExtension(set.ExtensionsConfigs, set.ExtensionsFactories);
  host.ModuleInfos = set.ModuleInfos;
  host.BuildInfo = set.BuildInfo;

  if (!set.TelemetryFactory) return NewError("telemetry factory not provided");
  const servicetelemetry::Factory& factory = *set.TelemetryFactory;
  // A service section decoded without a telemetry record uses the factory's defaults.
  const component::ConfigPtr telemetry_cfg = cfg.Telemetry ? cfg.Telemetry.get() : factory.CreateDefaultConfig();

  // Resource, then logger; a failure here leaves nothing to clean up and logs nothing.
  auto resource = factory.CreateResource(ctx, servicetelemetry::Settings{set.BuildInfo, nullptr}, *telemetry_cfg);
  if (!resource.ok()) return Wrap(resource.error(), "failed to create resource");
  const servicetelemetry::Settings base{set.BuildInfo, *resource};

  servicetelemetry::LoggerSettings logger_set;
  // The cast assigns only the common base part, build information and resource, leaving the fields
  // of the derived type to be set one by one. The meter and tracer settings are filled the same
  // way.
  static_cast<servicetelemetry::Settings&>(logger_set) = base;
  logger_set.BuildZapLogger = LoggerBuilder(set);
  auto logger = factory.CreateLogger(ctx, logger_set, *telemetry_cfg);
  if (!logger.ok()) return Wrap(logger.error(), "failed to create logger");
  s->telemetry_settings.Logger = logger->logger;
  s->logger_shutdown_func = logger->shutdown;

  servicetelemetry::MeterSettings meter_set;
  static_cast<servicetelemetry::Settings&>(meter_set) = base;
  meter_set.Logger = s->telemetry_settings.Logger;
  meter_set.DefaultViews = metricviews::DefaultViews;
  auto mp = factory.CreateMeterProvider(ctx, meter_set, *telemetry_cfg);
  // From here on a logger exists, so failures go through CleanUpAfterFailure.
  if (!mp.ok()) return s->CleanUpAfterFailure(ctx, Wrap(mp.error(), "failed to create meter provider"));
  s->meter_provider = *mp;

  servicetelemetry::TracerSettings tracer_set;
  static_cast<servicetelemetry::Settings&>(tracer_set) = base;
  tracer_set.Logger = s->telemetry_settings.Logger;
  auto tp = factory.CreateTracerProvider(ctx, tracer_set, *telemetry_cfg);
  if (!tp.ok()) return s->CleanUpAfterFailure(ctx, Wrap(tp.error(), "failed to create tracer provider"));
  s->tracer_provider = *tp;

  // Set before the graph and extension settings are made below, which receive this record as it
  // stands at that point.
  s->telemetry_settings.TracerProvider = s->tracer_provider;
  s->telemetry_settings.MeterProvider = s->meter_provider;
  s->telemetry_settings.Resource = *resource;

  // Status reporting: accepted changes go to the host (extensions, fatal-error hand-off);
  // rejected transitions are dropped. The reporter lives in the host, so it holds the host weakly.
  std::weak_ptr<graph::Host> weak_host = s->host;
  host.Reporter = status::NewReporter(
      [weak_host](const cs::InstanceIDPtr& id, const cs::EventPtr& ev) {
        // lock gives null once the host is gone, and the event is then dropped.
        if (auto h = weak_host.lock()) h->NotifyComponentStatusChange(id, ev);
      },
      [](const Error&) {});

  // The graph before the extensions, so that a pipeline error comes before any extension exists.
  s->graph_settings.Telemetry = s->telemetry_settings;
  s->graph_settings.BuildInfo = s->build_info;
  s->graph_settings.ReceiverBuilder = host.Receivers();
  s->graph_settings.ProcessorBuilder = host.Processors;
  s->graph_settings.ExporterBuilder = host.Exporters;
  s->graph_settings.ConnectorBuilder = host.Connectors;
  s->graph_settings.PipelineConfigs = cfg.Pipelines;
  // The lambda copies the reporter pointer as it is now, so host.Reporter must already be set.
  s->graph_settings.ReportStatus = [reporter = host.Reporter](const cs::InstanceIDPtr& id, const cs::EventPtr& ev) {
    reporter->ReportStatus(id, ev);
  };
  auto g = graph::Build(ctx, s->graph_settings);
  if (!g.ok()) return s->CleanUpAfterFailure(ctx, Wrap(g.error(), "failed to build pipelines"));
  host.Pipelines = std::move(g).value();

  auto exts = extensions::New(ctx, extensions::Settings{s->telemetry_settings, s->build_info, host.Extensions},
                              cfg.Extensions, {extensions::WithReporter(host.Reporter)});
  if (!exts.ok()) return s->CleanUpAfterFailure(ctx, Wrap(exts.error(), "failed to build extensions"));
  host.ServiceExtensions = std::move(*exts);

  if (ProcessMetricsSupported(kOSName)) {
    // Comes last, so a failure here also drops a finished graph and extensions, none of which has
    // been started.
    if (Error err = proctelemetry::RegisterProcessMetrics(s->telemetry_settings)) {
      return s->CleanUpAfterFailure(ctx, Wrap(err, "failed to register process metrics"));
    }
  } else {
    s->telemetry_settings.Logger.Warn("Process metrics are disabled on this operating system",
                                     log::String("os", std::string(kOSName)));
  }

  return std::unique_ptr<Service>(new Service(std::move(s)));
}

Error Service::Start(const Context& ctx) {
  Impl& s = *impl_;
  s.telemetry_settings.Logger.Info("Starting " + s.build_info.Command + "...", log::String("Version", s.build_info.Version),
                                  log::Int64("NumCPU", NumCPU()));

  // Extensions start first so that pipeline components can rely on them. A failure returns at
  // once, and Start itself stops nothing that earlier steps started.
  if (Error err = s.host->ServiceExtensions->Start(ctx, s.host)) return Wrap(err, "failed to start extensions");
  // Sent once the extensions have started and before any pipeline does.
  if (s.config_snapshot) {
    if (Error err = s.host->ServiceExtensions->NotifyConfigSnapshot(ctx, s.config_snapshot)) return err;
  }
  if (Error err = s.host->Pipelines->StartAll(ctx, s.host)) return Wrap(err, "cannot start pipelines");
  // Sent only after StartAll succeeded, so extensions do not announce readiness early.
  if (Error err = s.host->ServiceExtensions->NotifyPipelineReady()) return err;

  s.telemetry_settings.Logger.Info("Everything is ready. Begin running and processing data.");
  return Error();
}

Error Service::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  // Failures are collected instead of returned, so one part that cannot stop does not keep the
  // rest running. If the graph and the meter provider fail, the result joins both errors with "; "
  // between them.
  std::vector<Error> errs;
  s.telemetry_settings.Logger.Info("Starting shutdown...");

  // Comes before the pipelines are stopped, so extensions can act while data may still flow.
  if (Error err = s.host->ServiceExtensions->NotifyPipelineNotReady()) {
    errs.push_back(Wrap(err, "failed to notify that pipeline is not ready"));
  }
  if (Error err = s.host->Pipelines->ShutdownAll(ctx, s.host->Reporter)) {
    errs.push_back(Wrap(err, "failed to shutdown pipelines"));
  }
  // Follows the pipelines, whose components may use extensions until they stop.
  if (Error err = s.host->ServiceExtensions->Shutdown(ctx)) errs.push_back(Wrap(err, "failed to shutdown extensions"));

  // The last entry that reaches the configured outputs: the providers and the logger stop next.
  s.telemetry_settings.Logger.Info("Shutdown complete.");

  if (Error err = s.tracer_provider->Shutdown(ctx)) errs.push_back(Wrap(err, "failed to shutdown tracer provider"));
  if (Error err = s.meter_provider->Shutdown(ctx)) errs.push_back(Wrap(err, "failed to shutdown meter provider"));
  if (s.logger_shutdown_func) {
    if (Error err = s.logger_shutdown_func.Shutdown(ctx)) errs.push_back(Wrap(err, "failed to shutdown logger"));
  }
  return Join(errs, "; ");
}

Error Service::UpdateReceivers(const Context& ctx, const ChangedReceivers& changed,
                               const builders::Configs& receiver_configs,
                               const builders::Factories<receiver::Factory>& receiver_factories,
                               const pipelines::Config& pipeline_configs) {
  Impl& s = *impl_;
  s.telemetry_settings.Logger.Info("Performing partial receiver reload");
  // The new map is stored before the call because the graph receives it through graph_settings.
  // The other settings stay as New left them, reporter and telemetry included.
  s.graph_settings.PipelineConfigs = pipeline_configs;
  return s.host->Pipelines->UpdateReceivers(ctx, changed, receiver_configs, receiver_factories, s.host,
                                            s.graph_settings);
}

Error Validate(const Context& ctx, const Settings& set, const Config& cfg) {
  graph::Settings gs;
  // Telemetry that does nothing, so components built for the check leave no logs, spans or metrics
  // through it. No host, status callback or extension is set up: only the graph is checked.
  gs.Telemetry.Logger = log::NewNop();
  gs.Telemetry.TracerProvider = telemetry::NewNoopTracerProvider();
  gs.Telemetry.MeterProvider = telemetry::NewNoopMeterProvider();
  gs.Telemetry.Resource = std::make_shared<const pcommon::OwnedResource>(pcommon::NewResource());
  gs.BuildInfo = set.BuildInfo;
  Builders b = PipelineBuilders(set);
  gs.ReceiverBuilder = b.receivers;
  gs.ProcessorBuilder = b.processors;
  gs.ExporterBuilder = b.exporters;
  gs.ConnectorBuilder = b.connectors;
  gs.PipelineConfigs = cfg.Pipelines;
  // The graph is dropped: its components were created but are never started or shut down.
  auto g = graph::Build(ctx, gs);
  if (!g.ok()) return Wrap(g.error(), "failed to build pipelines");
  return Error();
}

bool ReceiverPartialReloadEnabled() {
  // Both gates must be on: the general one alone, or the receivers one alone, gives false.
  return metadata::ServicePartialReloadFeatureGate().IsEnabled() &&
         metadata::ServicePartialReloadReceiversFeatureGate().IsEnabled();
}

}  // namespace kes::service
