// Levels, entries and the replaceable logger core: a Core decides whether an entry is written
// (Enabled, Check), carries context fields (With), writes (Write) and flushes (Sync). Cores wrap
// cores; the logger only talks to its core.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/log/field.h"

namespace kes::log {

enum class Level : int8_t { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2, kDPanic = 3, kPanic = 4, kFatal = 5 };

// "debug", "info", "warn", "error", "dpanic", "panic", "fatal".
std::string_view LevelString(Level l);
// "DEBUG", "INFO", ...
std::string_view LevelCapitalString(Level l);
// Parses the lower- or upper-case name of a level.
Result<Level> ParseLevel(std::string_view text);

// Where a log call was made.
struct EntryCaller {
  bool defined = false;
  std::string file;
  int line = 0;
  std::string function;
  // "dir/file.cc:42": the file's last directory and name, then the line.
  std::string TrimmedPath() const;
};

// One log entry, without its fields.
struct Entry {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;
  std::string logger_name;
  std::string message;
  // Filled in when the logger adds callers.
  EntryCaller caller;
  // The stack of the log call, one "function" line and one "\tfile:line" line per frame, innermost
  // first; empty unless the logger adds stack traces at the entry's level.
  std::string stack;
};

// The stack of the calling thread in the form of Entry::stack, without the logger's own frames.
std::string TakeStacktrace();

// The name of the function that holds a code address of this process (demangled), from the
// binary's symbols and debug information; empty when nothing covers the address.
std::string FunctionNameAt(const void* address);

// Whether a level is written.
class LevelEnabler {
 public:
  virtual ~LevelEnabler() = default;
  virtual bool Enabled(Level l) const = 0;
};

// A level that can be changed while loggers use it; entries at or above it are enabled.
class AtomicLevel final : public LevelEnabler {
 public:
  explicit AtomicLevel(Level l = Level::kInfo) : level_(static_cast<int8_t>(l)) {}
  bool Enabled(Level l) const override { return static_cast<int8_t>(l) >= level_.load(std::memory_order_relaxed); }
  Level Get() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void Set(Level l) { level_.store(static_cast<int8_t>(l), std::memory_order_relaxed); }

 private:
  std::atomic<int8_t> level_;
};

// A fixed minimum level.
std::shared_ptr<const LevelEnabler> MinLevel(Level l);

class Core;

// An entry that passed Check, with the cores that accepted it.
class CheckedEntry {
 public:
  CheckedEntry() = default;
  explicit CheckedEntry(Entry e) : entry_(std::move(e)) {}

  void AddCore(std::shared_ptr<Core> core) { cores_.push_back(std::move(core)); }
  bool empty() const { return cores_.empty(); }
  const Entry& entry() const { return entry_; }
  Entry& entry() { return entry_; }
  // Writes the entry with the given fields to every accepting core; their errors are joined.
  Error Write(std::span<const Field> fields) const;

 private:
  Entry entry_;
  std::vector<std::shared_ptr<Core>> cores_;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  virtual ~Core() = default;
  virtual bool Enabled(Level l) const = 0;
  // A new core carrying the fields in front of every entry's own fields.
  virtual std::shared_ptr<Core> With(std::span<const Field> fields) const = 0;
  // Adds this core to ce when it writes e.
  virtual void Check(const Entry& e, CheckedEntry& ce) const = 0;
  // Writes the entry (context fields first, then fields), whatever the level.
  virtual Error Write(const Entry& e, std::span<const Field> fields) = 0;
  virtual Error Sync() = 0;

 protected:
  // The default Check: add this core when the level is enabled.
  void CheckEnabled(const Entry& e, CheckedEntry& ce) const;
};

// A core that writes nothing.
std::shared_ptr<Core> NewNopCore();
// A core that writes every entry to all the given cores.
std::shared_ptr<Core> NewTee(std::vector<std::shared_ptr<Core>> cores);

// The destination of encoded entries. Implementations are safe for concurrent calls.
class WriteSyncer {
 public:
  virtual ~WriteSyncer() = default;
  virtual Error Write(std::string_view data) = 0;
  virtual Error Sync() = 0;
};

std::shared_ptr<WriteSyncer> Stderr();
std::shared_ptr<WriteSyncer> Stdout();

// A destination that keeps everything written, for tests.
class BufferSyncer final : public WriteSyncer {
 public:
  Error Write(std::string_view data) override;
  Error Sync() override;
  std::string String() const;
  std::vector<std::string> Lines() const;
  int Syncs() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  int syncs_ = 0;
};

// Turns an entry and its fields into bytes. An encoder also holds the context fields added
// through With (it is an ObjectEncoder for them) and is cloned for each derived core.
class Encoder : public ObjectEncoder {
 public:
  virtual std::unique_ptr<Encoder> Clone() const = 0;
  // The encoded entry: context fields first, then fields, with the line ending.
  virtual std::string EncodeEntry(const Entry& e, std::span<const Field> fields) const = 0;
};

// The usual core: entries enabled by the level enabler are encoded and written to the sink.
std::shared_ptr<Core> NewCore(std::shared_ptr<const Encoder> enc, std::shared_ptr<WriteSyncer> out,
                              std::shared_ptr<const LevelEnabler> level);

}  // namespace kes::log
