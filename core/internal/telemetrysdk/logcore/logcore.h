// Additions to the structured logger for the collector's own logging: sampling of repeated
// entries, building a logger from a declarative configuration (encoding, outputs, level, initial
// fields), and a core whose destination can be replaced while loggers already use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/log/core.h"
#include "core/log/encoder.h"
#include "core/log/logger.h"

namespace kes::logcore {

// Sampling: within each tick, of the entries with the same level and message the first `first`
// are written, then every `thereafter`-th (none more when thereafter is 0). Entries are counted
// when they are checked, before the wrapped core sees them; cores derived with With share the
// counts. Counting is by a hash of the message into a fixed table, so two messages may share a
// count.
std::shared_ptr<log::Core> NewSampler(std::shared_ptr<log::Core> core, std::chrono::nanoseconds tick, uint64_t first,
                                      uint64_t thereafter);

// A destination that writes and syncs every one of outs in turn, their failures joined with "; ";
// a single destination is returned as it is.
std::shared_ptr<log::WriteSyncer> NewMultiWriteSyncer(std::vector<std::shared_ptr<log::WriteSyncer>> outs);

// What a logger is built from.
struct LoggerConfig {
  // The shared level, changeable while the logger runs; required.
  std::shared_ptr<log::AtomicLevel> level;
  // Stack traces from warn level on (instead of error), and entries at dpanic level stop the
  // process once written.
  bool development = false;
  // "console" or "json".
  std::string encoding = "console";
  log::EncoderConfig encoder;
  // "stdout", "stderr", a file path or a "file://" URL; entries go to all of them.
  std::vector<std::string> output_paths;
  // Where the logger reports its own write failures.
  std::vector<std::string> error_output_paths;
  // Leave out the caller (file and line) that every entry otherwise carries, and the stack traces
  // of entries at error level and above (warn and above in development mode).
  bool disable_caller = false;
  bool disable_stacktrace = false;
  // Fields on every entry, in key order.
  std::map<std::string, log::Value> initial_fields;
};

// An option applied to the built logger, in order.
using Option = std::function<log::Logger(const log::Logger&)>;
// Replaces the logger's core by what f makes of it.
Option WrapCore(std::function<std::shared_ptr<log::Core>(std::shared_ptr<log::Core>)> f);
// Adds fields to every entry.
Option Fields(std::vector<log::Field> fields);

// Builds the logger: "missing Level" without a level, `no encoder registered for name "x"` for
// another encoding, `couldn't open sink "p": <cause>` for an output that cannot be opened.
Result<log::Logger> Build(const LoggerConfig& cfg, const std::vector<Option>& opts = {});
using BuildFunc = std::function<Result<log::Logger>(const LoggerConfig&, const std::vector<Option>&)>;

// A core that writes to a delegate replaceable at any time (SetCore). Every core derived from it
// with With keeps its fields and follows later replacements too: its fields are applied to the
// current delegate (once per delegate), so loggers handed out before a replacement write to the
// new destination with their fields. Check, Write and Sync go to the delegate current at the
// call, Check through the delegate's own Check (its level and sampling apply).
class SwappableCore final : public log::Core {
 public:
  explicit SwappableCore(std::shared_ptr<log::Core> initial);

  // Makes core the delegate of this core and of every core derived from it.
  void SetCore(std::shared_ptr<log::Core> core);
  // The delegate with this core's fields applied.
  std::shared_ptr<log::Core> Current() const;

  bool Enabled(log::Level l) const override;
  std::shared_ptr<log::Core> With(std::span<const log::Field> fields) const override;
  void Check(const log::Entry& e, log::CheckedEntry& ce) const override;
  Error Write(const log::Entry& e, std::span<const log::Field> fields) override;
  Error Sync() override;

  struct Slot;
  struct Derived;

 private:
  SwappableCore(std::shared_ptr<Slot> slot, std::vector<log::Field> fields);

  std::shared_ptr<Slot> slot_;
  std::vector<log::Field> fields_;
  mutable std::shared_ptr<const Derived> cache_;
  mutable std::mutex cache_mu_;
};

}  // namespace kes::logcore
