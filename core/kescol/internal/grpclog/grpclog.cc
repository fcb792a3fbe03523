/*
 * Passes the lines of gRPC's C logging hook on to the collector's logger. SetLogger derives a
 * logger with a minimum level, stores it in a process-wide slot and registers LogFunction, which
 * reads that slot for each line and picks the method by severity. The slot is atomic because gRPC
 * may log from several threads while a logger is being replaced.
 */
#include "core/kescol/internal/grpclog/grpclog.h"

#include <grpc/support/log.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "core/log/field.h"

namespace kes::kescol::grpclog {

namespace {

// Drops entries below a level, then defers to the wrapped core.
class LevelCore final : public log::Core {
 public:
  LevelCore(std::shared_ptr<log::Core> inner, log::Level min) : inner_(std::move(inner)), min_(min) {}
  bool Enabled(log::Level l) const override { return l >= min_ && inner_->Enabled(l); }
  std::shared_ptr<log::Core> With(std::span<const log::Field> fields) const override {
    // The new core is wrapped again; returning the inner one would lose the minimum level as soon
    // as fields are added.
    return std::make_shared<LevelCore>(inner_->With(fields), min_);
  }
  void Check(const log::Entry& e, log::CheckedEntry& ce) const override {
    if (e.level >= min_) inner_->Check(e, ce);
  }
  Error Write(const log::Entry& e, std::span<const log::Field> fields) override { return inner_->Write(e, fields); }
  Error Sync() override { return inner_->Sync(); }

 private:
  std::shared_ptr<log::Core> inner_;
  log::Level min_;
};

class ZapGRPCLogger final : public LoggerV2 {
 public:
  explicit ZapGRPCLogger(log::Logger logger) : logger_(std::move(logger)) {}
  void Info(std::string_view msg) override { logger_.Info(msg); }
  void Warning(std::string_view msg) override { logger_.Warn(msg); }
  void Error(std::string_view msg) override { logger_.Error(msg); }
  void Fatal(std::string_view msg) override {
    logger_.Log(log::Level::kFatal, msg, {});
    // Synced before the abort, which ends the process without flushing buffered output.
    logger_.Sync().IgnoreError();
    std::abort();
  }
  bool V(int level) override { return level <= 0; }

 private:
  log::Logger logger_;
};

// A function-local static is created on first use, so it does not depend on the initialization
// order of other files.
std::atomic<std::shared_ptr<LoggerV2>>& Installed() {
  static std::atomic<std::shared_ptr<LoggerV2>> installed;
  return installed;
}

void LogFunction(gpr_log_func_args* args) {
  std::shared_ptr<LoggerV2> l = Installed().load();
  if (!l || args == nullptr || args->message == nullptr) return;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_ERROR: l->Error(args->message); break;
    case GPR_LOG_SEVERITY_INFO: l->Info(args->message); break;
    // gRPC's debug lines are its verbose lines.
    default:
      // SetLogger installs a verbosity of 0, for which V(1) is false, so debug lines are dropped.
      if (l->V(1)) l->Info(args->message);
      break;
  }
}

}  // namespace

std::shared_ptr<LoggerV2> SetLogger(const log::Logger& base) {
  // Finds the lowest level that base has enabled; kFatal stands if none is.
  log::Level level = log::Level::kFatal;
  for (auto l : {log::Level::kDebug, log::Level::kInfo, log::Level::kWarn, log::Level::kError, log::Level::kDPanic,
                 log::Level::kPanic, log::Level::kFatal}) {
    if (base.Enabled(l)) {
      level = l;
      break;
    }
  }
  // Info becomes warn, so gRPC's info lines show up only when the collector logs at debug level.
  if (level == log::Level::kInfo) level = log::Level::kWarn;
  log::Logger derived = base.WithCore(std::make_shared<LevelCore>(base.Core(), level)).With(log::Bool("grpc_log", true));
  auto adapter = std::make_shared<ZapGRPCLogger>(derived);
  // Stored before the hook is registered, so that LogFunction finds a logger from its first call.
  Installed().store(std::make_shared<FixedVerbosityLogger>(adapter, 0));
  // Lets gRPC skip lines early: a debug base asks for info and above, any other for errors only.
  gpr_set_log_verbosity(level <= log::Level::kInfo ? GPR_LOG_SEVERITY_INFO : GPR_LOG_SEVERITY_ERROR);
  gpr_set_log_function(&LogFunction);
  return adapter;
}

std::shared_ptr<LoggerV2> InstalledLogger() { return Installed().load(); }

}  // namespace kes::kescol::grpclog
