/*
 * Builds the logger the debug exporter writes to and the flush to run at shutdown. CreateLogger is
 * the entry: it puts a sampler over the given logger's core, or has CreateCustomLogger open one
 * sink per output path, join them and put the same kind of sampler over a console core. Failed
 * writes and flushes come back as a PathError whose cause ErrnoError picked from the error number.
 * LoggerSync depends on that pairing, since it compares the cause with the same shared error
 * values.
 */
#include "core/exporter/debugexporter/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/text.h"
#include "core/log/encoder.h"
#include "core/internal/telemetrysdk/logcore/logcore.h"

namespace kes::debugexporter {

namespace {

using namespace std::chrono_literals;

// One open descriptor with the path it was opened by; closed with the last logger when owned.
class FdSink final : public log::WriteSyncer {
 public:
  FdSink(int fd, std::string path, bool owned) : fd_(fd), path_(std::move(path)), owned_(owned) {}
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }
  Error Write(std::string_view data) override {
    // The lock spans the whole loop, so an entry that needs several writes is not mixed with
    // another thread's entry through this sink. If the system takes 60 of 100 bytes, the next pass
    // sends the remaining 40.
    std::lock_guard lock(mu_);
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        // An interrupted call wrote nothing, so data is unchanged and the same bytes are tried
        // again.
        if (errno == EINTR) continue;
        return MakeError<PathError>("write", path_, ErrnoError(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  }
  Error Sync() override {
    if (::fsync(fd_) != 0) return MakeError<PathError>("sync", path_, ErrnoError(errno));
    return Error();
  }

 private:
  std::mutex mu_;
  const int fd_;
  const std::string path_;
  const bool owned_;
};

Result<std::shared_ptr<log::WriteSyncer>> OpenSink(const std::string& path) {
  // The standard streams are used by number and not owned, so dropping the logger leaves
  // descriptors 1 and 2 open for the rest of the process.
  if (path == "stdout") return std::shared_ptr<log::WriteSyncer>(std::make_shared<FdSink>(1, "/dev/stdout", false));
  if (path == "stderr") return std::shared_ptr<log::WriteSyncer>(std::make_shared<FdSink>(2, "/dev/stderr", false));
  // The batches may hold anything the pipeline carries: only the owner may read the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    // errno is read before the message is built, because the string work may change it.
    Error cause = ErrnoError(errno);
    return WithCause("couldn't open sink " + text::Quote(path) + ": open " + path + ": " + cause.Message(), cause);
  }
  return std::shared_ptr<log::WriteSyncer>(std::make_shared<FdSink>(fd, path, true));
}

std::shared_ptr<log::Core> Sampled(std::shared_ptr<log::Core> core, const Config& cfg) {
  // Negative settings become 0 before the cast; -1 would otherwise turn into 18446744073709551615.
  return logcore::NewSampler(std::move(core), 1s, static_cast<uint64_t>(std::max(cfg.SamplingInitial, 0)),
                             static_cast<uint64_t>(std::max(cfg.SamplingThereafter, 0)));
}

}  // namespace

const Error& ErrInvalidArgument() {
  static const Error e = NewError("invalid argument");
  return e;
}
const Error& ErrNotSupported() {
  static const Error e = NewError("operation not supported");
  return e;
}
const Error& ErrNotTTY() {
  static const Error e = NewError("inappropriate ioctl for device");
  return e;
}
const Error& ErrBadFileDescriptor() {
  static const Error e = NewError("bad file descriptor");
  return e;
}

Error ErrnoError(int errnum) {
  switch (errnum) {
    case EINVAL:
      return ErrInvalidArgument();
    case ENOTSUP:
      return ErrNotSupported();
    case ENOTTY:
      return ErrNotTTY();
    case EBADF:
      return ErrBadFileDescriptor();
    default:
      return NewError(std::strerror(errnum));
  }
}

bool KnownSyncError(const Error& err) {
  for (const Error* known : {&ErrInvalidArgument(), &ErrNotSupported(), &ErrNotTTY(), &ErrBadFileDescriptor()}) {
    if (errors::Is(err, *known)) return true;
  }
  return false;
}

component::ShutdownFunc LoggerSync(log::Logger logger) {
  return [logger = std::move(logger)](const Context&) -> Error {
    Error err = logger.Sync();
    // For example, fsync on a pipe fails with EINVAL, so the cause is ErrInvalidArgument and the
    // flush reports success. EIO gets the system's text instead, matches none of the four, and is
    // returned.
    if (const PathError* pe = errors::As<PathError>(err); pe != nullptr && KnownSyncError(pe->cause())) return Error();
    return err;
  };
}

Result<log::Logger> CreateCustomLogger(const Config& cfg) {
  std::vector<std::string> paths = cfg.OutputPaths.value_or(std::vector<std::string>{"stdout"});
  std::vector<std::shared_ptr<log::WriteSyncer>> sinks;
  sinks.reserve(paths.size());
  for (const auto& p : paths) {
    auto s = OpenSink(p);
    // The first path that fails ends the build; sinks opened before it are released with the
    // vector, which closes their files.
    if (!s.ok()) return s.error();
    sinks.push_back(std::move(s).value());
  }
  std::shared_ptr<log::WriteSyncer> out = logcore::NewMultiWriteSyncer(std::move(sinks));
  // Only the message and the fields: no time, level or logger name.
  log::EncoderConfig enc = log::ProductionEncoderConfig();
  enc.time_key.clear();
  enc.level_key.clear();
  enc.name_key.clear();
  enc.line_ending = "\n";
  auto core = log::NewCore(log::NewConsoleEncoder(enc), std::move(out), log::MinLevel(log::Level::kInfo));
  return log::Logger(Sampled(std::move(core), cfg));
}

Result<log::Logger> CreateLogger(const Config& cfg, const log::Logger& logger) {
  if (!cfg.UseInternalLogger) return CreateCustomLogger(cfg);
  // Without a logger the exporter helper refuses the settings ("nil logger").
  if (!logger.Core()) return logger;
  return logger.WithCore(Sampled(logger.Core(), cfg));
}

}  // namespace kes::debugexporter
