/*
 * Collects log entries in memory until a real core exists, then feeds them to it. Cores derived
 * from one BufferedCore write into a single shared buffer under its mutex. TakeLogs hands the
 * entries over and closes the buffer, and ReplayLogs can then offer them to another core in the
 * order they were written. CollectorCore keeps no entries and forwards to its current delegate.
 */
#include "core/kescol/log_buffer.h"

#include <utility>

namespace kes::kescol {

BufferedCore::BufferedCore(log::Level level) : level_(level), buf_(std::make_shared<Buffer>()) {}

// The child copies the context but shares the buffer pointer, so its entries join the parent's in
// one common order.
std::shared_ptr<log::Core> BufferedCore::With(std::span<const log::Field> fields) const {
  std::vector<log::Field> ctx = context_;
  ctx.insert(ctx.end(), fields.begin(), fields.end());
  return std::shared_ptr<BufferedCore>(new BufferedCore(level_, buf_, std::move(ctx)));
}

Error BufferedCore::Write(const log::Entry& e, std::span<const log::Field> fields) {
  std::lock_guard<std::mutex> lock(buf_->mu);
  if (buf_->logs_taken) return NewError("the buffered logs have already been taken so writing is no longer supported");
  BufferedEntry le{e, context_};
  le.Context.insert(le.Context.end(), fields.begin(), fields.end());
  buf_->logs.push_back(std::move(le));
  return Error();
}

std::vector<BufferedEntry> BufferedCore::TakeLogs() {
  std::lock_guard<std::mutex> lock(buf_->mu);
  if (buf_->logs_taken) return {};
  // Set under the same lock as the hand-over, so no entry can arrive in between and be lost; a
  // later Write gets the error.
  buf_->logs_taken = true;
  return std::exchange(buf_->logs, {});
}

std::shared_ptr<log::Core> CollectorCore::With(std::span<const log::Field> fields) const {
  return std::make_shared<CollectorCore>(delegate_.load()->With(fields));
}

void CollectorCore::Check(const log::Entry& e, log::CheckedEntry& ce) const {
  // A single load serves both the level test and the add, so a concurrent SetCore cannot mix two
  // delegates.
  std::shared_ptr<log::Core> d = delegate_.load();
  if (d->Enabled(e.level)) ce.AddCore(std::move(d));
}

void ReplayLogs(const std::vector<BufferedEntry>& logs, const std::shared_ptr<log::Core>& core) {
  for (const auto& le : logs) {
    log::CheckedEntry ce(le.Entry);
    core->Check(le.Entry, ce);
    // An empty ce means the core declined the entry. A failed write is dropped so that the
    // remaining entries are still replayed.
    if (!ce.empty()) ce.Write(le.Context).IgnoreError();
  }
}

Result<log::Logger> NewFallbackLogger(const std::vector<logcore::Option>& options) {
  logcore::LoggerConfig cfg;
  cfg.level = std::make_shared<log::AtomicLevel>(log::Level::kDebug);
  cfg.encoding = "console";
  cfg.encoder = log::ProductionEncoderConfig();
  cfg.encoder.time_encoding = log::TimeEncoding::kISO8601;
  cfg.output_paths = {"stderr"};
  cfg.error_output_paths = {"stderr"};
  return logcore::Build(cfg, options);
}

}  // namespace kes::kescol
