/*
 * Implements a logger as a small value made of a shared core, a name and options. Methods that
 * derive a logger build or copy a new value, so the original stays unchanged while the core may be
 * shared. Log runs Check to build and filter the entry, then writes the result with its fields.
 */
#include "core/log/logger.h"

#include "core/base/fatal.h"

namespace kes::log {

Logger::Logger() : core_(NewNopCore()) {}

Logger::Logger(std::shared_ptr<log::Core> core, std::string name)
    : core_(core ? std::move(core) : NewNopCore()), name_(std::move(name)) {}

Logger Logger::WithCore(std::shared_ptr<log::Core> core) const {
  // The private constructor used here takes the core as it is, so null must be replaced first.
  return Logger(core ? std::move(core) : NewNopCore(), name_, options_);
}

Logger Logger::With(std::span<const Field> fields) const {
  if (fields.empty()) return *this;
  return Logger(core_->With(fields), name_, options_);
}

Logger Logger::Named(std::string_view name) const {
  if (name.empty()) return *this;
  if (name_.empty()) return Logger(core_, std::string(name), options_);
  // Named("x") and then Named("y") gives "x.y".
  return Logger(core_, name_ + "." + std::string(name), options_);
}

Logger Logger::WithCaller(bool on) const {
  Logger l = *this;
  l.options_.add_caller = on;
  return l;
}

Logger Logger::WithStacktrace(std::optional<Level> from) const {
  Logger l = *this;
  l.options_.stack_from = from;
  return l;
}

Logger Logger::WithDevelopment(bool on) const {
  Logger l = *this;
  l.options_.development = on;
  return l;
}

std::optional<CheckedEntry> Logger::Check(Level l, Message msg) const {
  // Turns away disabled levels before the clock is read or any string is copied.
  if (!core_->Enabled(l)) return std::nullopt;
  Entry e{l, std::chrono::system_clock::now(), name_, std::string(msg.text())};
  CheckedEntry ce(std::move(e));
  // The core gets the entry that ce already owns; if no core signs up, ce stays empty and nothing
  // is returned.
  core_->Check(ce.entry(), ce);
  if (ce.empty()) return std::nullopt;
  // Only entries that are written pay for their caller and stack.
  if (options_.add_caller) {
    ce.entry().caller = EntryCaller{true, msg.file(), static_cast<int>(msg.line()), msg.function()};
  }
  if (options_.stack_from && l >= *options_.stack_from) ce.entry().stack = TakeStacktrace();
  return ce;
}

void Logger::Log(Level l, Message msg, std::span<const Field> fields) const {
  // Logging reports no failure to its caller, so a write error is dropped here.
  if (auto ce = Check(l, msg)) ce->Write(fields).IgnoreError();
  if (options_.development && l == Level::kDPanic) Fatal(std::string(msg.text()));
}

Logger NewNop() { return Logger(); }

}  // namespace kes::log
