// Routes the gRPC library's log lines into the collector's logger.
#pragma once

#include <memory>
#include <string_view>

#include "core/log/logger.h"

namespace kes::kescol::grpclog {

// The logger contract gRPC's lines are written through.
class LoggerV2 {
 public:
  virtual ~LoggerV2() = default;
  virtual void Info(std::string_view msg) = 0;
  virtual void Warning(std::string_view msg) = 0;
  virtual void Error(std::string_view msg) = 0;
  // Writes, then ends the process.
  virtual void Fatal(std::string_view msg) = 0;
  // Whether lines of the given verbosity are logged.
  virtual bool V(int level) = 0;
};

// Answers V for a fixed verbosity and forwards everything else to the wrapped logger.
class FixedVerbosityLogger final : public LoggerV2 {
 public:
  FixedVerbosityLogger(std::shared_ptr<LoggerV2> base, int verbosity) : base_(std::move(base)), verbosity_(verbosity) {}
  void Info(std::string_view msg) override { base_->Info(msg); }
  void Warning(std::string_view msg) override { base_->Warning(msg); }
  void Error(std::string_view msg) override { base_->Error(msg); }
  void Fatal(std::string_view msg) override { base_->Fatal(msg); }
  bool V(int level) override { return verbosity_ >= level; }

 private:
  std::shared_ptr<LoggerV2> base_;
  int verbosity_;
};

// Builds the gRPC logger from base (its level, raised from info to warn, with the field grpc_log
// set to true), installs it with verbosity 0 as the gRPC library's global logger and returns the
// adapter. Never fails.
std::shared_ptr<LoggerV2> SetLogger(const log::Logger& base);

// The logger installed last (null before the first SetLogger).
std::shared_ptr<LoggerV2> InstalledLogger();

}  // namespace kes::kescol::grpclog
