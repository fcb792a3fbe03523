// The log side of the telemetry SDK: log records emitted through loggers of a provider go to the
// provider's processors, which hand them to exporters one by one (simple) or in batches.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/log/core.h"
#include "core/log/field.h"
#include "core/telemetryapi/scope.h"
#include "core/internal/telemetrysdk/sdkbatch/batch.h"
#include "core/internal/telemetrysdk/sdkresource/resource.h"

namespace kes::sdklog {

// Severity numbers of log records.
enum class Severity : int32_t {
  kUnspecified = 0,
  kTrace = 1,
  kDebug = 5,
  kInfo = 9,
  kWarn = 13,
  kError = 17,
  kFatal = 21,
  kFatal2 = 22,
  kFatal3 = 23,
};

struct Record {
  // Nanoseconds since the Unix epoch.
  uint64_t timestamp = 0;
  uint64_t observed_timestamp = 0;
  Severity severity = Severity::kUnspecified;
  std::string severity_text;
  log::Value body;
  // In the order given; values in their natural form.
  log::Value::Map attributes;
};

// A record as processors and exporters see it: with the scope and resource it was emitted under.
struct ExportRecord {
  Record record;
  std::shared_ptr<const sdkresource::InstrumentationScope> scope;
  std::shared_ptr<const sdkresource::Resource> resource;
};

class Exporter {
 public:
  virtual ~Exporter() = default;
  // Never called concurrently by the processors of this package.
  virtual Error Export(const Context& ctx, std::span<const ExportRecord> records) = 0;
  virtual Error ForceFlush(const Context& ctx) = 0;
  virtual Error Shutdown(const Context& ctx) = 0;
};

class Processor {
 public:
  virtual ~Processor() = default;
  virtual void OnEmit(const Context& ctx, const ExportRecord& r) = 0;
  virtual Error ForceFlush(const Context& ctx) = 0;
  virtual Error Shutdown(const Context& ctx) = 0;
};

// Exports every record at once, under a lock; failures go to on_error.
std::shared_ptr<Processor> NewSimpleProcessor(std::shared_ptr<Exporter> exporter, sdkbatch::ErrorHandler on_error = nullptr);
// Queues records and exports them in batches on a thread of its own (sdkbatch::Worker).
std::shared_ptr<Processor> NewBatchProcessor(std::shared_ptr<Exporter> exporter, sdkbatch::Options opts,
                                             sdkbatch::ErrorHandler on_error = nullptr);

class LoggerProvider;

// Emits records under one scope. Cheap to share; safe for concurrent use.
class Logger {
 public:
  // Whether an emitted record would reach any processor.
  bool Enabled() const;
  void Emit(const Context& ctx, Record r) const;
  const sdkresource::InstrumentationScope& Scope() const { return *scope_; }

  struct State;
  Logger(std::shared_ptr<const State> st, std::shared_ptr<const sdkresource::InstrumentationScope> scope)
      : st_(std::move(st)), scope_(std::move(scope)) {}

 private:
  std::shared_ptr<const State> st_;
  std::shared_ptr<const sdkresource::InstrumentationScope> scope_;
};

struct LoggerProviderOptions {
  sdkresource::Resource resource;
  std::vector<std::shared_ptr<Processor>> processors;
};

// With no processors every record is dropped.
class LoggerProvider {
 public:
  explicit LoggerProvider(LoggerProviderOptions opts);
  ~LoggerProvider();
  LoggerProvider(const LoggerProvider&) = delete;
  LoggerProvider& operator=(const LoggerProvider&) = delete;

  std::shared_ptr<sdklog::Logger> Logger(std::string_view name, const std::vector<telemetry::ScopeOption>& opts = {});
  const sdkresource::Resource& Resource() const;
  bool HasProcessors() const;
  Error ForceFlush(const Context& ctx);
  // Shuts every processor down (exporting what they hold); records emitted later are dropped. A
  // second call does nothing.
  Error Shutdown(const Context& ctx);

 private:
  std::shared_ptr<Logger::State> st_;
};

// A logger core that writes every entry it is given as a log record through a logger of lp named
// scope_name with the given scope attributes: time, severity (debug 5, info 9, warn 13, error 17,
// dpanic 21, panic 22, fatal 23) and its text, the message as body, the context fields then the
// entry's fields as attributes. It accepts every level (the cores in front of it filter); With
// adds attributes.
std::shared_ptr<log::Core> NewBridgeCore(std::shared_ptr<LoggerProvider> lp, std::string scope_name,
                                         std::vector<telemetry::attribute::KeyValue> scope_attributes = {});

}  // namespace kes::sdklog
