/*
 * Resolves a credential either from a fixed string or from a file that a background thread keeps
 * rereading. NewValueResolver picks the form; for a file, Start does the first read on the
 * caller's thread and then launches Watch, which turns file events into calls of Reload. Reload
 * goes through ReadTrimmed and publishes a new immutable string in value_, the state shared with
 * callers of Value. A failed reload leaves the published string alone, so readers keep the last
 * good one.
 */
#include "collection/extension/internal/credentialsfile/credentialsfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "collection/internal/fsnotify/fsnotify.h"
#include "collection/internal/snapshot/snapshot.h"
#include "core/base/text.h"

namespace kes::credentialsfile {

namespace {

// The length of the white-space character at the start of s (0 when there is none).
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xC2 &&
      (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0)) {
    return 2;
  }
  if (s.size() >= 3) {
    unsigned char c1 = static_cast<unsigned char>(s[1]), c2 = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                                              // U+1680
    // In well-formed UTF-8 the third byte is at least 0x80, so c2 <= 0x8A covers U+2000 to U+200A;
    // the other three are U+2028, U+2029 and U+202F.
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;  // U+2000..
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                                              // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                                              // U+3000
  }
  return 0;
}

// The length of the white-space character at the end of s (0 when there is none).
size_t TrailingSpace(std::string_view s) {
  // A suffix counts when one white-space character fills it exactly. For "a" followed by C2 85, n
  // = 1 sees a lone 85 and gets 0, then n = 2 sees C2 85 and gets 2, so 2 is returned.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (LeadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

class StaticValue final : public ValueResolver {
 public:
  explicit StaticValue(std::string v) : value_(std::move(v)) {}
  Error Shutdown() override { return Error(); }
  Error Start(const Context&) override { return Error(); }
  std::string Value() const override { return value_; }

 private:
  const std::string value_;
};

class FileWatcher final : public ValueResolver {
 public:
  FileWatcher(std::string path, log::Logger logger, OnChange on_change)
      : path_(std::move(path)), logger_(std::move(logger)), on_change_(std::move(on_change)) {}
  ~FileWatcher() override { Shutdown().IgnoreError(); }

  std::string Value() const override {
    auto v = value_.Load();
    return v ? *v : std::string();
  }

  Error Start(const Context& ctx) override {
    // The thread stays joinable after Watch has ended by itself, for instance on a cancelled ctx,
    // so a new Start needs a Shutdown first.
    if (thread_.joinable()) return NewError("file watcher already started");
    if (Error err = Reload())
      return WithCause("failed to read credentials file " + text::Quote(path_) + ": " + err.Message(), err);
    auto notifier = fsnotify::Watcher::New();
    if (!notifier.ok()) return notifier.error();
    notifier_ = std::shared_ptr<fsnotify::Watcher>(std::move(*notifier));
    thread_ = std::jthread([this, ctx, n = notifier_](std::stop_token stop) { Watch(stop, ctx, *n); });
    return notifier_->Add(path_);
  }

  Error Shutdown() override {
    if (!thread_.joinable()) return Error();
    // The stop request precedes Wake so that the loop finds it set when Read returns; the notifier
    // is released after the join because Watch uses it by reference.
    thread_.request_stop();
    notifier_->Wake();
    thread_.join();
    thread_ = std::jthread();
    notifier_.reset();
    return Error();
  }

 private:
  // An empty result is an error, so a file caught empty never replaces a good value. The value is
  // stored before the callback runs, so a callback that calls Value finds it already published.
  Error Reload() {
    auto v = ReadTrimmed(path_);
    if (!v.ok()) return v.error();
    if (v->empty()) return NewError("credentials file " + text::Quote(path_) + " is empty");
    auto value = std::make_shared<const std::string>(std::move(*v));
    value_.Store(value);
    if (on_change_) on_change_(*value);
    return Error();
  }

  void ReloadQuietly() {
    if (Error err = Reload()) {
      logger_.Warn("failed to reload credentials file, keeping last value", log::String("file", path_), log::Err(err));
    }
  }

  void Watch(std::stop_token stop, Context ctx, fsnotify::Watcher& notifier) {
    using namespace std::chrono_literals;
    // Whether the file went away and could not be watched again: it is then looked for at every
    // wake-up, and read once it is back (a file removed and made anew is followed too).
    bool lost = false;
    while (!stop.stop_requested() && !ctx.Done()) {
      // The bounded wait lets the loop notice a cancelled ctx, which nothing here ties to a
      // wake-up.
      auto batch = notifier.Read(200ms);
      if (!batch.ok()) break;  // the event stream is closed
      // Add returns an Error, so the negation means the watch is back; the reload then picks up
      // content written while there was none.
      if (lost && !notifier.Add(path_)) {
        lost = false;
        ReloadQuietly();
      }
      for (const auto& ev : batch->events) {
        // A watch follows the file rather than the path, so after a rename over the path it has to
        // be dropped and set again. The old watch may have gone with its file, hence the tolerated
        // ErrNonExistentWatch.
        if (ev.Has(fsnotify::kRemove) || ev.Has(fsnotify::kChmod)) {
          if (Error err = notifier.Remove(ev.name); err && err != fsnotify::ErrNonExistentWatch()) {
            logger_.Warn("failed to remove watcher", log::Err(err));
          }
          if (Error err = notifier.Add(path_)) {
            if (!lost) logger_.Error("failed to re-add watcher", log::Err(err));
            lost = true;
          }
          ReloadQuietly();
        }
        if (ev.Has(fsnotify::kWrite)) ReloadQuietly();
      }
    }
    notifier.Close();
  }

  const std::string path_;
  snapshot::Snapshot<std::string> value_;
  log::Logger logger_;
  OnChange on_change_;
  std::shared_ptr<fsnotify::Watcher> notifier_;
  std::jthread thread_;
};

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (size_t n = LeadingSpace(text)) text.remove_prefix(n);
  while (size_t n = TrailingSpace(text)) text.remove_suffix(n);
  return text;
}

Result<std::string> ReadTrimmed(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NewError("open " + path + ": " + std::strerror(errno));
  std::string data;
  char buf[8192];
  while (true) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      close(fd);
      return NewError("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked after each append and before trimming: 1048576 bytes pass, 1048577 fail, and the
    // buffer overshoots the limit by at most one 8192-byte read.
    if (data.size() > kMaxFileSize) {
      close(fd);
      return NewError("credentials file " + text::Quote(path) + " is larger than " + std::to_string(kMaxFileSize) +
                      " bytes");
    }
  }
  close(fd);
  return std::string(TrimSpace(data));
}

Option WithOnChange(OnChange cb) {
  return [cb = std::move(cb)](Options& o) { o.on_change = cb; };
}

Result<std::shared_ptr<ValueResolver>> NewValueResolver(std::string value, std::string file_path, log::Logger logger,
                                                        std::vector<Option> options) {
  Options o;
  // Options apply in order, so a later WithOnChange replaces an earlier one.
  for (const auto& opt : options) opt(o);
  if (!file_path.empty()) {
    return std::shared_ptr<ValueResolver>(
        std::make_shared<FileWatcher>(std::move(file_path), std::move(logger), std::move(o.on_change)));
  }
  if (!value.empty()) return std::shared_ptr<ValueResolver>(std::make_shared<StaticValue>(std::move(value)));
  return NewError("no value or file path provided");
}

}  // namespace kes::credentialsfile
