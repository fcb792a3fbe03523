#include "core/log/logger.h"

namespace kes::log {

Logger::Logger() : core_(NewNopCore()) {}

Logger::Logger(std::shared_ptr<log::Core> core, std::string name)
    : core_(core ? std::move(core) : NewNopCore()), name_(std::move(name)) {}

Logger Logger::WithCore(std::shared_ptr<log::Core> core) const { return Logger(std::move(core), name_); }

Logger Logger::With(std::span<const Field> fields) const {
  if (fields.empty()) return *this;
  return Logger(core_->With(fields), name_);
}

Logger Logger::Named(std::string_view name) const {
  if (name.empty()) return *this;
  if (name_.empty()) return Logger(core_, std::string(name));
  return Logger(core_, name_ + "." + std::string(name));
}

std::optional<CheckedEntry> Logger::Check(Level l, std::string_view msg) const {
  if (!core_->Enabled(l)) return std::nullopt;
  Entry e{l, std::chrono::system_clock::now(), name_, std::string(msg)};
  CheckedEntry ce(std::move(e));
  core_->Check(ce.entry(), ce);
  if (ce.empty()) return std::nullopt;
  return ce;
}

void Logger::Log(Level l, std::string_view msg, std::span<const Field> fields) const {
  if (auto ce = Check(l, msg)) (void)ce->Write(fields);
}

Logger NewNop() { return Logger(); }

}  // namespace kes::log
