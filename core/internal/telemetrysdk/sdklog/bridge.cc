/*
 * Turns log entries into telemetry log records. The core keeps a provider, one of its loggers and
 * the attributes gathered by With; Write merges these with the entry's own fields and emits the
 * record through the logger. Filtering by level and buffering are left to the cores in front and
 * the processors behind.
 */
#include "core/internal/telemetrysdk/sdklog/sdklog.h"

namespace kes::sdklog {

namespace {

Severity SeverityOf(log::Level l) {
  switch (l) {
    case log::Level::kDebug:
      return Severity::kDebug;
    case log::Level::kInfo:
      return Severity::kInfo;
    case log::Level::kWarn:
      return Severity::kWarn;
    case log::Level::kError:
      return Severity::kError;
    case log::Level::kDPanic:
      return Severity::kFatal;
    case log::Level::kPanic:
      return Severity::kFatal2;
    case log::Level::kFatal:
      return Severity::kFatal3;
  }
  // Reached only by a value outside the enumerators, since each listed level returns above.
  return Severity::kUnspecified;
}

class BridgeCore final : public log::Core {
 public:
  BridgeCore(std::shared_ptr<LoggerProvider> lp, std::shared_ptr<sdklog::Logger> logger, log::Value::Map attrs)
      : lp_(std::move(lp)), logger_(std::move(logger)), attrs_(std::move(attrs)) {}

  bool Enabled(log::Level) const override { return true; }

  // Leaves this core as it is and returns a new one on the same logger, so loggers derived from
  // one parent do not see each other's fields. Older attributes are encoded first, which keeps
  // them ahead of the new ones.
  std::shared_ptr<log::Core> With(std::span<const log::Field> fields) const override {
    log::MapObjectEncoder enc;
    for (const auto& [k, v] : attrs_) enc.AddValue(k, v);
    for (const auto& f : fields) f.AddTo(enc);
    return std::make_shared<BridgeCore>(lp_, logger_, enc.TakeFields());
  }

  void Check(const log::Entry& e, log::CheckedEntry& ce) const override { CheckEnabled(e, ce); }

  Error Write(const log::Entry& e, std::span<const log::Field> fields) override {
    // Skips building the record when no processor would receive it; an entry dropped this way is
    // not an error.
    if (!logger_->Enabled()) return Error();
    Record r;
    r.timestamp = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(e.time.time_since_epoch()).count());
    r.severity = SeverityOf(e.level);
    r.severity_text = std::string(log::LevelString(e.level));
    r.body = log::Value(e.message);
    if (fields.empty()) {
      r.attributes = attrs_;
    } else {
      log::MapObjectEncoder enc;
      for (const auto& [k, v] : attrs_) enc.AddValue(k, v);
      for (const auto& f : fields) f.AddTo(enc);
      r.attributes = enc.TakeFields();
    }
    // The observed timestamp is left at zero, which makes Emit fill in the current time.
    logger_->Emit(Context(), std::move(r));
    return Error();
  }

  Error Sync() override { return Error(); }

 private:
  // Held for its lifetime only: the provider's destructor shuts the processors down, so the core
  // must keep it alive while entries can still arrive.
  std::shared_ptr<LoggerProvider> lp_;
  std::shared_ptr<sdklog::Logger> logger_;
  log::Value::Map attrs_;
};

}  // namespace

std::shared_ptr<log::Core> NewBridgeCore(std::shared_ptr<LoggerProvider> lp, std::string scope_name,
                                         std::vector<telemetry::attribute::KeyValue> scope_attributes) {
  std::vector<telemetry::ScopeOption> opts;
  if (!scope_attributes.empty()) opts.push_back(telemetry::WithInstrumentationAttributes(std::move(scope_attributes)));
  // The logger has to be fetched first, because lp is moved into the core on the next line.
  auto logger = lp->Logger(scope_name, opts);
  return std::make_shared<BridgeCore>(std::move(lp), std::move(logger), log::Value::Map());
}

}  // namespace kes::sdklog
