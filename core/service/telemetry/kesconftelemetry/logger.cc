// The collector's logger: entries go to the configured outputs and, through a tee core, to the
// SDK's logger provider as log records.
#include <algorithm>

#include "core/base/text.h"
#include "core/internal/telemetrysdk/logcore/logcore.h"
#include "core/internal/telemetrysdk/sdkconfig/sdk.h"
#include "core/internal/telemetrysdk/sdklog/sdklog.h"
#include "core/service/internal/componentattribute/componentattribute.h"
#include "core/service/internal/metadata/telemetry.h"
#include "core/service/telemetry/kesconftelemetry/factory.h"
#include "core/confmap/log_value.h"

namespace kes::service::kesconftelemetry {

namespace {

// What every tee core of one logger shares: the core writing to the outputs, the SDK's logger
// provider and the scope the records are emitted under.
struct ZapCoreProvider {
  // Carries the resource field and the sampler already, where these apply; NewCore uses it as the
  // source of the first tee.
  std::shared_ptr<log::Core> source_core;
  // Kept so that ZapCore::With can build a fresh bridge core whenever the scope attributes change.
  std::shared_ptr<sdklog::LoggerProvider> lp;
  std::string scope_name;
};

// An entry already accepted by the source side of a tee whose checked entry held other cores:
// writes through the cores the source side chose.
class AcceptedEntry final : public log::Core {
 public:
  explicit AcceptedEntry(log::CheckedEntry ce) : ce_(std::move(ce)) {}
  // The level was settled when the source side accepted the entry, so nothing is left to refuse.
  bool Enabled(log::Level) const override { return true; }
  std::shared_ptr<log::Core> With(std::span<const log::Field>) const override {
    // shared_from_this in a const method yields a pointer to const, hence the cast. It needs an
    // object owned by a shared_ptr, which ZapCore::Check provides through make_shared.
    return std::const_pointer_cast<log::Core>(shared_from_this());
  }
  // Adds nothing, because ZapCore::Check puts this core into the checked entry directly.
  void Check(const log::Entry&, log::CheckedEntry&) const override {}
  // The entry argument is ignored: ce_ was built from the same entry, and just the fields are
  // still to come.
  Error Write(const log::Entry&, std::span<const log::Field> fields) override { return ce_.Write(fields); }
  // Has no output of its own to flush; ZapCore::Sync reaches the source core directly.
  Error Sync() override { return Error(); }

 private:
  log::CheckedEntry ce_;
};

// The tee: the source core decides (level, sampling); what it accepts is also written as a log
// record by the bridge core. Immutable; With returns a new one.
class ZapCore final : public log::Core {
 public:
  ZapCore(std::shared_ptr<const ZapCoreProvider> provider, std::shared_ptr<log::Core> source,
          std::shared_ptr<log::Core> bridge, std::vector<log::Field> with_fields)
      : provider_(std::move(provider)),
        source_(std::move(source)),
        bridge_(std::move(bridge)),
        with_fields_(std::move(with_fields)) {}

  // The bridge core is not asked, so the source's level governs both sides.
  bool Enabled(log::Level l) const override { return source_->Enabled(l); }

  // Adds the source's own cores and the bridge to the checked entry, not this tee, so that
  // sampling and level decisions made inside the source are kept. Acceptance is read from whether
  // the checked entry has become non-empty, which tells something only if it was empty to begin
  // with.
  void Check(const log::Entry& e, log::CheckedEntry& ce) const override {
    if (ce.empty()) {
      source_->Check(e, ce);
      if (!ce.empty()) ce.AddCore(bridge_);
      return;
    }
    // Another core has already joined ce, so its being non-empty says nothing about this source.
    // The source is asked with a separate checked entry, and its choice is then added to ce as a
    // single core.
    log::CheckedEntry own(e);
    source_->Check(e, own);
    if (own.empty()) return;
    ce.AddCore(std::make_shared<AcceptedEntry>(std::move(own)));
    ce.AddCore(bridge_);
  }

  // Both sides are written even if the first fails, and their errors are joined into one. Entries
  // that go through Check do not pass here, since Check registers the inner cores.
  Error Write(const log::Entry& e, std::span<const log::Field> fields) override {
    return Join({source_->Write(e, fields), bridge_->Write(e, fields)}, "; ");
  }

  Error Sync() override { return Join({source_->Sync(), bridge_->Sync()}, "; "); }

  // A scope-attributes field replaces the bridge core, so the latest one wins. For example, take a
  // logger holding a=1 that is given a scope field and b=2: the new bridge starts bare, gets a=1
  // back from with_fields_, then b=2.
  std::shared_ptr<log::Core> With(std::span<const log::Field> fields) const override {
    // The console side gets every field; the scope-attributes field prints its fields inline.
    std::shared_ptr<log::Core> source = source_->With(fields);
    std::shared_ptr<log::Core> bridge = bridge_;
    std::vector<log::Field> remaining;
    remaining.reserve(fields.size());
    for (const auto& f : fields) {
      if (const auto* scope = componentattribute::AsScopeAttributesField(f)) {
        // Records of this logger carry the component's attributes as scope attributes.
        bridge = sdklog::NewBridgeCore(provider_->lp, provider_->scope_name, scope->Attributes());
        // The new bridge knows nothing of fields added by earlier With calls; without this replay
        // they would vanish from the records.
        if (!with_fields_.empty()) bridge = bridge->With(with_fields_);
        // Keeps the scope field out of remaining, so its attributes are not repeated as record
        // attributes.
        continue;
      }
      remaining.push_back(f);
    }
    // Applied after the loop, so a plain field standing before a scope field in the same call is
    // not lost when the bridge is replaced.
    if (!remaining.empty()) bridge = bridge->With(remaining);
    // The new core remembers earlier and new plain fields together, ready for the next replacement
    // of the bridge.
    std::vector<log::Field> with_fields = with_fields_;
    with_fields.insert(with_fields.end(), remaining.begin(), remaining.end());
    return std::make_shared<ZapCore>(provider_, std::move(source), std::move(bridge), std::move(with_fields));
  }

 private:
  std::shared_ptr<const ZapCoreProvider> provider_;
  std::shared_ptr<log::Core> source_;
  std::shared_ptr<log::Core> bridge_;
  std::vector<log::Field> with_fields_;
};

// The bridge and the source are taken from p first, because p is moved into the new core.
std::shared_ptr<log::Core> NewCore(std::shared_ptr<const ZapCoreProvider> p) {
  auto bridge = sdklog::NewBridgeCore(p->lp, p->scope_name);
  auto source = p->source_core;
  return std::make_shared<ZapCore>(std::move(p), std::move(source), std::move(bridge), std::vector<log::Field>{});
}

// The resource as one nested object of text fields.
class ResourceObject final : public log::ObjectMarshaler {
 public:
  // Copies the attributes as text up front, so marshalling later does not need the resource.
  // Returning true keeps Range going to the next attribute.
  explicit ResourceObject(const pcommon::OwnedResource& res) {
    res.Attributes().Range([&](std::string_view k, pcommon::Value v) {
      fields_.emplace_back(std::string(k), v.AsString());
      return true;
    });
  }
  Error MarshalLogObject(log::ObjectEncoder& enc) const override {
    for (const auto& [k, v] : fields_) enc.AddString(k, v);
    return Error();
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

logcore::LoggerConfig LoggerConfigOf(const LogsConfigV030& logs) {
  logcore::LoggerConfig c;
  // A new level object for each call, so loggers built from the same configuration do not share
  // one.
  c.level = std::make_shared<log::AtomicLevel>(logs.Level.value());
  c.development = logs.Development;
  c.encoding = logs.Encoding;
  c.output_paths = logs.OutputPaths;
  c.error_output_paths = logs.ErrorOutputPaths;
  c.disable_caller = logs.DisableCaller;
  c.disable_stacktrace = logs.DisableStacktrace;
  for (const auto& [k, v] : logs.InitialFields) c.initial_fields[k] = confmap::ToLogValue(v);
  // The entry keys and the time and level styles are fixed here, not taken from the configuration.
  // With json encoding a line therefore holds "level":"info" and its message under "msg".
  c.encoder.message_key = "msg";
  c.encoder.level_key = "level";
  c.encoder.time_key = "ts";
  c.encoder.name_key = "logger";
  c.encoder.caller_key = "caller";
  c.encoder.stacktrace_key = "stacktrace";
  c.encoder.line_ending = "\n";
  c.encoder.level_encoding = log::LevelEncoding::kLowercase;
  c.encoder.time_encoding = log::TimeEncoding::kISO8601;
  return c;
}

}  // namespace

// The steps build on each other: logger, resource field, sampler, then the tee around them all. A
// failure at the resource, the builder or the SDK returns that error, and no logger is handed out.
Result<servicetelemetry::LoggerResult> CreateLogger(const Context& ctx, const servicetelemetry::LoggerSettings& set,
                                             const component::Config& cfg) {
  const Config& c = confmap::ConfigAs<Config>(cfg);
  // Needed only for the SDK further down, but done first so that a missing resource is reported
  // before the builder runs.
  auto fixed = CreateFixedResourceConfig(c.Resource, set.Resource);
  if (!fixed.ok()) return fixed.error();

  logcore::BuildFunc build = set.BuildZapLogger ? set.BuildZapLogger : logcore::Build;
  auto built = build(LoggerConfigOf(c.Logs), set.ZapOptions);
  if (!built.ok()) return built.error();
  log::Logger logger = std::move(*built);

  // Written before the tee exists: the outputs see it, the SDK does not.
  if (c.Logs.MigratedFromV02) {
    logger.Warn(
        "Telemetry logs configuration is using the deprecated v0.2.0 Declarative Configuration format, please migrate "
        "to the v0.3.0 format",
        log::String("url", std::string(kDeclarativeConfigURL)));
  }

  std::shared_ptr<log::Core> core = logger.Core();
  // Goes to the outputs alone, as the tee is not there yet; records get the resource through the
  // SDK configuration instead.
  if (!c.Logs.DisableZapResource && set.Resource && set.Resource->Attributes().Len() > 0) {
    std::vector<log::Field> f{log::Object("resource", std::make_shared<ResourceObject>(*set.Resource))};
    core = core->With(f);
  }
  // The sampler sits inside the tee's source, so an entry it drops produces no record either.
  // Negative counts are raised to 0 before the cast, since -1 would otherwise become the largest
  // 64-bit value.
  if (c.Logs.Sampling && c.Logs.Sampling->Enabled) {
    const auto& s = *c.Logs.Sampling;
    core = logcore::NewSampler(std::move(core), s.Tick, static_cast<uint64_t>(std::max<int64_t>(s.Initial, 0)),
                               static_cast<uint64_t>(std::max<int64_t>(s.Thereafter, 0)));
  }

  sdkconfig::SDKConfiguration sdk_cfg;
  sdk_cfg.Resource = std::move(*fixed);
  sdk_cfg.LoggerProvider = sdkconfig::LoggerProvider{c.Logs.Processors};
  auto sdk = sdkconfig::NewSDK(ctx, sdk_cfg);
  if (!sdk.ok()) return sdk.error();

  auto provider = std::make_shared<const ZapCoreProvider>(
      ZapCoreProvider{std::move(core), sdk->LoggerProvider(), std::string(metadata::kScopeName)});
  // From here on entries reach both sides, so the legacy warning below is also emitted as a
  // record.
  logger = logger.WithCore(NewCore(provider));

  if (!c.Resource.Legacy.empty()) {
    std::vector<std::string> names;
    for (const auto& [k, v] : c.Resource.Legacy) names.push_back(k);
    // Gives the warning a fixed order: zone, app and build are reported as app, build, zone.
    std::sort(names.begin(), names.end());
    logger.Warn(
        "Using legacy service.telemetry.resource inline map format; prefer service.telemetry.resource.attributes "
        "(array of maps with `name` and `value` keys)",
        log::Strings("legacy_resource_attributes", names));
  }

  // The shutdown function keeps its own copy of the SDK object, so it can run long after this
  // function has returned. It shuts down the SDK and does not sync the logger's outputs.
  sdkconfig::SDK instance = std::move(*sdk);
  return servicetelemetry::LoggerResult{std::move(logger),
                                 component::ShutdownFunc([instance](const Context& sctx) { return instance.Shutdown(sctx); })};
}

}  // namespace kes::service::kesconftelemetry
