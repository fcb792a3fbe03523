// Logging before the service's logger exists: a core that keeps every entry so that it can be
// replayed later (BufferedCore), the swappable core behind the collector's own logger
// (CollectorCore), and the console logger on standard error used when start-up fails.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/log/core.h"
#include "core/log/logger.h"
#include "core/internal/telemetrysdk/logcore/logcore.h"

namespace kes::kescol {

// One buffered entry with its fields (the core's context fields first).
struct BufferedEntry {
  log::Entry Entry;
  std::vector<log::Field> Context;
};

// Keeps every entry at or above its level until the entries are taken. Cores derived with With
// share the buffer, its lock and its taken flag.
class BufferedCore final : public log::Core {
 public:
  explicit BufferedCore(log::Level level);

  log::Level Level() const { return level_; }
  bool Enabled(log::Level l) const override { return l >= level_; }
  std::shared_ptr<log::Core> With(std::span<const log::Field> fields) const override;
  void Check(const log::Entry& e, log::CheckedEntry& ce) const override { CheckEnabled(e, ce); }
  // "the buffered logs have already been taken so writing is no longer supported" once taken.
  Error Write(const log::Entry& e, std::span<const log::Field> fields) override;
  Error Sync() override { return Error(); }

  // The entries in the order written, once; later calls give an empty list.
  std::vector<BufferedEntry> TakeLogs();

 private:
  struct Buffer {
    std::mutex mu;
    std::vector<BufferedEntry> logs;
    bool logs_taken = false;
  };
  BufferedCore(log::Level level, std::shared_ptr<Buffer> buf, std::vector<log::Field> context)
      : level_(level), buf_(std::move(buf)), context_(std::move(context)) {}

  log::Level level_;
  std::shared_ptr<Buffer> buf_;
  std::vector<log::Field> context_;
};

// Writes to a delegate that SetCore replaces atomically. A core derived with With keeps the
// delegate of the moment it was derived.
class CollectorCore final : public log::Core {
 public:
  explicit CollectorCore(std::shared_ptr<log::Core> delegate) : delegate_(std::move(delegate)) {}

  bool Enabled(log::Level l) const override { return delegate_.load()->Enabled(l); }
  std::shared_ptr<log::Core> With(std::span<const log::Field> fields) const override;
  // Adds the delegate itself when it enables the entry's level.
  void Check(const log::Entry& e, log::CheckedEntry& ce) const override;
  Error Write(const log::Entry& e, std::span<const log::Field> fields) override {
    return delegate_.load()->Write(e, fields);
  }
  Error Sync() override { return delegate_.load()->Sync(); }

  void SetCore(std::shared_ptr<log::Core> core) { delegate_.store(std::move(core)); }

 private:
  std::atomic<std::shared_ptr<log::Core>> delegate_;
};

// Offers every entry to core as it was logged: Check (its level and sampling apply), then Write
// with the entry's fields when accepted.
void ReplayLogs(const std::vector<BufferedEntry>& logs, const std::shared_ptr<log::Core>& core);

// The console logger on standard error used when start-up fails: debug level, ISO-8601 times.
Result<log::Logger> NewFallbackLogger(const std::vector<logcore::Option>& options);

}  // namespace kes::kescol
