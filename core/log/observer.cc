/*
 * Implements a core that stores entries in memory instead of encoding them. NewObserver ties an
 * ObserverCore to an ObservedLogs that the caller keeps too. Cores derived through With share that
 * store, so entries from the whole family end up in one list, guarded by the store's mutex.
 */
#include "core/log/observer.h"

namespace kes::log {

namespace {

class ObserverCore final : public Core {
 public:
  ObserverCore(std::shared_ptr<const LevelEnabler> level, std::shared_ptr<ObservedLogs> logs, std::vector<Field> ctx)
      : level_(std::move(level)), logs_(std::move(logs)), ctx_(std::move(ctx)) {}

  bool Enabled(Level l) const override { return level_->Enabled(l); }
  std::shared_ptr<Core> With(std::span<const Field> fields) const override {
    // Works on a copy, so the parent and sibling cores do not see the new fields.
    std::vector<Field> ctx = ctx_;
    ctx.insert(ctx.end(), fields.begin(), fields.end());
    return std::make_shared<ObserverCore>(level_, logs_, std::move(ctx));
  }
  void Check(const Entry& e, CheckedEntry& ce) const override { CheckEnabled(e, ce); }
  Error Write(const Entry& e, std::span<const Field> fields) override {
    LoggedEntry le{e, ctx_};
    // Context first, then call fields: With("a") followed by a call with n yields a, n.
    le.context.insert(le.context.end(), fields.begin(), fields.end());
    logs_->Add(std::move(le));
    return Error();
  }
  Error Sync() override { return Error(); }

 private:
  std::shared_ptr<const LevelEnabler> level_;
  std::shared_ptr<ObservedLogs> logs_;
  std::vector<Field> ctx_;
};

}  // namespace

std::vector<LoggedEntry> ObservedLogs::All() const {
  std::lock_guard lock(mu_);
  // The copy is made under the lock, so later entries do not alter what the caller holds.
  return entries_;
}

std::vector<LoggedEntry> ObservedLogs::TakeAll() {
  std::lock_guard lock(mu_);
  // Reads and clears in one locked step, so an entry added by another thread is either returned
  // now or kept for later.
  return std::exchange(entries_, {});
}

size_t ObservedLogs::Len() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::vector<LoggedEntry> ObservedLogs::FilterMessage(std::string_view msg) const {
  std::lock_guard lock(mu_);
  std::vector<LoggedEntry> out;
  for (const auto& e : entries_) {
    // Matches the whole message, not a part of it.
    if (e.entry.message == msg) out.push_back(e);
  }
  return out;
}

std::vector<LoggedEntry> ObservedLogs::FilterLevelExact(Level l) const {
  std::lock_guard lock(mu_);
  std::vector<LoggedEntry> out;
  for (const auto& e : entries_) {
    // Matches this one level; higher levels are left out.
    if (e.entry.level == l) out.push_back(e);
  }
  return out;
}

void ObservedLogs::Add(LoggedEntry e) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(e));
}

std::pair<std::shared_ptr<Core>, std::shared_ptr<ObservedLogs>> NewObserver(std::shared_ptr<const LevelEnabler> level) {
  auto logs = std::make_shared<ObservedLogs>();
  // The level must not be null, since Enabled dereferences it unchecked.
  return {std::make_shared<ObserverCore>(std::move(level), logs, std::vector<Field>{}), logs};
}

std::pair<std::shared_ptr<Core>, std::shared_ptr<ObservedLogs>> NewObserver(Level level) {
  return NewObserver(MinLevel(level));
}

}  // namespace kes::log
