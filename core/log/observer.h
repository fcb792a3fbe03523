// A core that keeps every entry in memory, for tests that check what was logged.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/core.h"

namespace kes::log {

struct LoggedEntry {
  Entry entry;
  // The context fields of the core, then the entry's own fields.
  std::vector<Field> context;

  // The fields as an ordered map (inline objects flattened to the top level).
  Value::Map ContextMap() const { return FieldsToMap(context); }
};

class ObservedLogs {
 public:
  std::vector<LoggedEntry> All() const;
  std::vector<LoggedEntry> TakeAll();
  size_t Len() const;
  std::vector<LoggedEntry> FilterMessage(std::string_view msg) const;
  std::vector<LoggedEntry> FilterLevelExact(Level l) const;

  void Add(LoggedEntry e);

 private:
  mutable std::mutex mu_;
  std::vector<LoggedEntry> entries_;
};

// A core that records entries enabled by level, and the logs it records into.
std::pair<std::shared_ptr<Core>, std::shared_ptr<ObservedLogs>> NewObserver(std::shared_ptr<const LevelEnabler> level);
std::pair<std::shared_ptr<Core>, std::shared_ptr<ObservedLogs>> NewObserver(Level level = Level::kDebug);

}  // namespace kes::log
