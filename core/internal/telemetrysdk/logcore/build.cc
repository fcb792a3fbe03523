/*
 * Builds a logger from a configuration: it picks an encoder, opens the outputs and applies the
 * options last. An entry goes from the logger's core to ReportingSyncer and from there to a single
 * destination or, through MultiSyncer, to several. A failed write is returned to the caller and
 * also noted on the error output. Each opened file belongs to a FileSyncer, so its descriptor
 * closes when the last owner lets go, including when Build gives up halfway.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/base/text.h"
#include "core/internal/telemetrysdk/logcore/logcore.h"

namespace kes::logcore {

namespace {

// A file opened for appending; closed with the last logger that writes to it.
class FileSyncer final : public log::WriteSyncer {
 public:
  explicit FileSyncer(int fd) : fd_(fd) {}
  ~FileSyncer() override { ::close(fd_); }
  Error Write(std::string_view data) override {
    // Held for the whole loop so that entries from different threads do not mix when one needs
    // several write calls. If 60 of 100 bytes are taken, the next pass writes the other 40; an
    // interrupted call is repeated.
    std::lock_guard lock(mu_);
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("write: {}", std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  }
  Error Sync() override {
    // fsync gives EINVAL or EROFS for targets that cannot be synced, such as pipes or terminals,
    // so these count as success.
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return Errorf("sync: {}", std::strerror(errno));
    return Error();
  }

 private:
  std::mutex mu_;
  int fd_;
};

// Writes to every destination; errors joined.
class MultiSyncer final : public log::WriteSyncer {
 public:
  explicit MultiSyncer(std::vector<std::shared_ptr<log::WriteSyncer>> outs) : outs_(std::move(outs)) {}
  Error Write(std::string_view data) override {
    std::vector<Error> errs;
    errs.reserve(outs_.size());
    // A failing destination does not keep the later ones from getting the data; errs holds one
    // result per destination, successes included.
    for (const auto& o : outs_) errs.push_back(o->Write(data));
    return Join(errs, "; ");
  }
  Error Sync() override {
    std::vector<Error> errs;
    errs.reserve(outs_.size());
    for (const auto& o : outs_) errs.push_back(o->Sync());
    return Join(errs, "; ");
  }

 private:
  std::vector<std::shared_ptr<log::WriteSyncer>> outs_;
};

// Reports a failed write of an entry on the error output ("<time> write error: <cause>").
class ReportingSyncer final : public log::WriteSyncer {
 public:
  ReportingSyncer(std::shared_ptr<log::WriteSyncer> out, std::shared_ptr<log::WriteSyncer> errout)
      : out_(std::move(out)), errout_(std::move(errout)) {}
  Error Write(std::string_view data) override {
    Error e = out_->Write(data);
    if (e) Report("write error: " + e.Message());
    return e;
  }
  Error Sync() override { return out_->Sync(); }

 private:
  void Report(const std::string& what) {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    // Errors from here are dropped, so a broken error output does not change what Write returns.
    errout_->Write(std::string(buf) + " UTC " + what + "\n").IgnoreError();
    errout_->Sync().IgnoreError();
  }

  std::shared_ptr<log::WriteSyncer> out_;
  std::shared_ptr<log::WriteSyncer> errout_;
};

Result<std::shared_ptr<log::WriteSyncer>> OpenSink(const std::string& path) {
  if (path == "stdout") return log::Stdout();
  if (path == "stderr") return log::Stderr();
  std::string file = path;
  if (file.rfind("file://", 0) == 0) file = file.substr(7);
  // O_APPEND puts each write at the current end, so a file listed twice, and thus opened twice,
  // does not overwrite its own entries.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Errorf("couldn't open sink {}: open {}: {}", text::Quote(path), file, std::strerror(errno));
  }
  return std::shared_ptr<log::WriteSyncer>(std::make_shared<FileSyncer>(fd));
}

Result<std::shared_ptr<log::WriteSyncer>> OpenSinks(const std::vector<std::string>& paths) {
  std::vector<std::shared_ptr<log::WriteSyncer>> outs;
  for (const auto& p : paths) {
    auto s = OpenSink(p);
    // Returning destroys outs, which closes the files opened for earlier paths.
    if (!s.ok()) return s.error();
    outs.push_back(std::move(*s));
  }
  return NewMultiWriteSyncer(std::move(outs));
}

}  // namespace

std::shared_ptr<log::WriteSyncer> NewMultiWriteSyncer(std::vector<std::shared_ptr<log::WriteSyncer>> outs) {
  // An empty list falls through to a MultiSyncer without destinations, whose writes go nowhere.
  if (outs.size() == 1) return std::move(outs.front());
  return std::make_shared<MultiSyncer>(std::move(outs));
}

Option WrapCore(std::function<std::shared_ptr<log::Core>(std::shared_ptr<log::Core>)> f) {
  return [f = std::move(f)](const log::Logger& l) { return l.WithCore(f(l.Core())); };
}

Option Fields(std::vector<log::Field> fields) {
  return [fields = std::move(fields)](const log::Logger& l) { return l.With(std::span<const log::Field>(fields)); };
}

Result<log::Logger> Build(const LoggerConfig& cfg, const std::vector<Option>& opts) {
  // Level and encoding are checked before any sink is opened, so a mistake in either creates no
  // files.
  if (!cfg.level) return NewError("missing Level");
  std::unique_ptr<log::Encoder> enc;
  if (cfg.encoding == "console") {
    enc = log::NewConsoleEncoder(cfg.encoder);
  } else if (cfg.encoding == "json") {
    enc = log::NewJSONEncoder(cfg.encoder);
  } else {
    return Errorf("no encoder registered for name {}", text::Quote(cfg.encoding));
  }
  auto out = OpenSinks(cfg.output_paths);
  if (!out.ok()) return out.error();
  auto errout = OpenSinks(cfg.error_output_paths);
  if (!errout.ok()) return errout.error();
  auto sink = std::make_shared<ReportingSyncer>(std::move(*out), std::move(*errout));
  log::Logger logger(log::NewCore(std::shared_ptr<const log::Encoder>(std::move(enc)), std::move(sink), cfg.level));
  // Every entry carries its caller; stack traces from error on (warn on in development mode).
  std::optional<log::Level> stack_from;
  if (!cfg.disable_stacktrace) stack_from = cfg.development ? log::Level::kWarn : log::Level::kError;
  logger = logger.WithCaller(!cfg.disable_caller).WithStacktrace(stack_from).WithDevelopment(cfg.development);
  if (!cfg.initial_fields.empty()) {
    std::vector<log::Field> fields;
    fields.reserve(cfg.initial_fields.size());
    for (const auto& [k, v] : cfg.initial_fields) fields.push_back(log::Any(k, v));
    logger = logger.With(std::span<const log::Field>(fields));
  }
  // Each option gets the logger left by the one before: with WrapCore(f) ahead of Fields(x), f
  // sees the core without x.
  for (const auto& o : opts) logger = o(logger);
  return logger;
}

}  // namespace kes::logcore
