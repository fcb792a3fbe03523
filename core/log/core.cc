/*
 * Implements the logger cores and the sinks they write to. An entry first goes through Check,
 * where each core that wants it adds itself to a CheckedEntry, and CheckedEntry::Write then hands
 * it to those cores. The usual core encodes the entry to a line and passes it to a WriteSyncer,
 * which guards its output with a mutex. Cores are not changed by With: it returns a core to use
 * from then on, which may share the sink and level of the old one. Cores that call
 * shared_from_this have to be owned by a shared_ptr, as the New functions here ensure.
 */
#include "core/log/core.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/base/text.h"

namespace kes::log {

namespace {

constexpr std::string_view kLevelNames[] = {"debug", "info", "warn", "error", "dpanic", "panic", "fatal"};
constexpr std::string_view kLevelCapital[] = {"DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL"};

class FixedLevel final : public LevelEnabler {
 public:
  explicit FixedLevel(Level l) : l_(l) {}
  bool Enabled(Level l) const override { return l >= l_; }

 private:
  Level l_;
};

class NopCore final : public Core {
 public:
  bool Enabled(Level) const override { return false; }
  std::shared_ptr<Core> With(std::span<const Field>) const override {
    // There is no state to extend, so the core returns itself. The cast is needed because
    // shared_from_this in a const method yields a pointer to const.
    return std::const_pointer_cast<Core>(shared_from_this());
  }
  void Check(const Entry&, CheckedEntry&) const override {}
  Error Write(const Entry&, std::span<const Field>) override { return Error(); }
  Error Sync() override { return Error(); }
};

class TeeCore final : public Core {
 public:
  explicit TeeCore(std::vector<std::shared_ptr<Core>> cores) : cores_(std::move(cores)) {}
  bool Enabled(Level l) const override {
    for (const auto& c : cores_) {
      if (c->Enabled(l)) return true;
    }
    return false;
  }
  std::shared_ptr<Core> With(std::span<const Field> fields) const override {
    std::vector<std::shared_ptr<Core>> out;
    out.reserve(cores_.size());
    for (const auto& c : cores_) out.push_back(c->With(fields));
    return std::make_shared<TeeCore>(std::move(out));
  }
  // Adds the accepting children, not the tee itself. Each child thus applies its own level, and a
  // tee of a debug core and an error core passes an info entry to the first alone. The tee's own
  // Write, by contrast, goes to every child without asking.
  void Check(const Entry& e, CheckedEntry& ce) const override {
    for (const auto& c : cores_) c->Check(e, ce);
  }
  Error Write(const Entry& e, std::span<const Field> fields) override {
    std::vector<Error> errs;
    // A failing child does not stop the others; the errors are collected and joined at the end.
    for (const auto& c : cores_) errs.push_back(c->Write(e, fields));
    return Join(errs, "; ");
  }
  Error Sync() override {
    std::vector<Error> errs;
    for (const auto& c : cores_) errs.push_back(c->Sync());
    return Join(errs, "; ");
  }

 private:
  std::vector<std::shared_ptr<Core>> cores_;
};

class FdSyncer final : public WriteSyncer {
 public:
  explicit FdSyncer(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override {
    // The lock covers the whole loop, so a line that needs several writes is not mixed with lines
    // from other threads using this syncer.
    std::lock_guard lock(mu_);
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        // A signal can interrupt the call before anything is written; the same bytes are then
        // tried again.
        if (errno == EINTR) continue;
        return Errorf("write: {}", std::strerror(errno));
      }
      // write may take fewer bytes than asked: if 60 of 100 go out, the next round sends the
      // remaining 40.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  }
  Error Sync() override {
    // Terminals and pipes cannot be synced; that is not a failure of the logger.
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EROFS) {
      return Errorf("sync: {}", std::strerror(errno));
    }
    return Error();
  }

 private:
  std::mutex mu_;
  int fd_;
};

class IOCore final : public Core {
 public:
  IOCore(std::shared_ptr<const Encoder> enc, std::shared_ptr<WriteSyncer> out, std::shared_ptr<const LevelEnabler> level)
      : enc_(std::move(enc)), out_(std::move(out)), level_(std::move(level)) {}

  bool Enabled(Level l) const override { return level_->Enabled(l); }
  std::shared_ptr<Core> With(std::span<const Field> fields) const override {
    // The encoder is shared and const, so the fields go into a clone and the original core keeps
    // logging without them. Sink and level enabler are shared, so a level changed at run time also
    // applies to derived cores.
    std::unique_ptr<Encoder> clone = enc_->Clone();
    for (const auto& f : fields) f.AddTo(*clone);
    return std::make_shared<IOCore>(std::shared_ptr<const Encoder>(std::move(clone)), out_, level_);
  }
  void Check(const Entry& e, CheckedEntry& ce) const override { CheckEnabled(e, ce); }
  Error Write(const Entry& e, std::span<const Field> fields) override {
    std::string line = enc_->EncodeEntry(e, fields);
    Error err = out_->Write(line);
    // Errors and worse are flushed at once so that they survive a crash right after.
    if (!err && e.level > Level::kError) err = out_->Sync();
    return err;
  }
  Error Sync() override { return out_->Sync(); }

 private:
  std::shared_ptr<const Encoder> enc_;
  std::shared_ptr<WriteSyncer> out_;
  std::shared_ptr<const LevelEnabler> level_;
};

}  // namespace

std::string_view LevelString(Level l) {
  // Levels start at -1 for debug, so adding 1 gives the table index: kInfo (0) becomes 1, "info".
  int i = static_cast<int>(l) + 1;
  if (i < 0 || i >= 7) return "unknown";
  return kLevelNames[i];
}

std::string_view LevelCapitalString(Level l) {
  int i = static_cast<int>(l) + 1;
  if (i < 0 || i >= 7) return "UNKNOWN";
  return kLevelCapital[i];
}

Result<Level> ParseLevel(std::string_view text) {
  for (int i = 0; i < 7; ++i) {
    // The index is turned back into a level by taking 1 away, so "debug" at 0 gives -1. Mixed case
    // such as "Info" matches neither table and is refused.
    if (text == kLevelNames[i] || text == kLevelCapital[i]) return static_cast<Level>(i - 1);
  }
  return Errorf("unrecognized level: {}", text::Quote(text));
}

std::shared_ptr<const LevelEnabler> MinLevel(Level l) { return std::make_shared<FixedLevel>(l); }

Error CheckedEntry::Write(std::span<const Field> fields) const {
  std::vector<Error> errs;
  // Levels are not checked again here, because the cores in the list accepted the entry earlier.
  for (const auto& c : cores_) errs.push_back(c->Write(entry_, fields));
  return Join(errs, "; ");
}

void Core::CheckEnabled(const Entry& e, CheckedEntry& ce) const {
  if (Enabled(e.level)) ce.AddCore(std::const_pointer_cast<Core>(shared_from_this()));
}

std::shared_ptr<Core> NewNopCore() { return std::make_shared<NopCore>(); }

std::shared_ptr<Core> NewTee(std::vector<std::shared_ptr<Core>> cores) {
  if (cores.empty()) return NewNopCore();
  // A single core is returned unwrapped, which saves a layer on each call.
  if (cores.size() == 1) return cores[0];
  return std::make_shared<TeeCore>(std::move(cores));
}

std::shared_ptr<WriteSyncer> Stderr() {
  // One object serves the whole process, so all users of standard error share one mutex. Separate
  // syncers on the same descriptor would not lock each other out.
  static const auto s = std::make_shared<FdSyncer>(2);
  return s;
}

std::shared_ptr<WriteSyncer> Stdout() {
  static const auto s = std::make_shared<FdSyncer>(1);
  return s;
}

Error BufferSyncer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_.append(data);
  return Error();
}

Error BufferSyncer::Sync() {
  std::lock_guard lock(mu_);
  ++syncs_;
  return Error();
}

std::string BufferSyncer::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

std::vector<std::string> BufferSyncer::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < buf_.size()) {
    size_t nl = buf_.find('\n', start);
    // A last line without a newline still counts, and no empty line follows a final newline:
    // "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a".
    if (nl == std::string::npos) nl = buf_.size();
    out.push_back(buf_.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

int BufferSyncer::Syncs() const {
  std::lock_guard lock(mu_);
  return syncs_;
}

std::shared_ptr<Core> NewCore(std::shared_ptr<const Encoder> enc, std::shared_ptr<WriteSyncer> out,
                              std::shared_ptr<const LevelEnabler> level) {
  return std::make_shared<IOCore>(std::move(enc), std::move(out), std::move(level));
}

}  // namespace kes::log
