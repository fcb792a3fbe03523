// The loggers the debug exporter writes to: the collector's own logger behind a sampler, or a
// logger of the exporter's own that writes bare messages to standard output or to files; and the
// flush at shutdown that ignores the harmless failures of syncing terminals and pipes.
#pragma once

#include <string>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/exporter/debugexporter/config.h"
#include "core/log/logger.h"

namespace kes::debugexporter {

// A failed system call on one path: "<op> <path>: <cause>"; unwrapping gives the cause.
class PathError final : public WrappedError {
 public:
  PathError(std::string op, std::string path, Error cause)
      : WrappedError(op + " " + path + ": " + cause.Message(), cause) {}
};

// The operating-system errors that syncing a terminal, pipe or special file reports.
const Error& ErrInvalidArgument();   // EINVAL: "invalid argument"
const Error& ErrNotSupported();      // ENOTSUP: "operation not supported"
const Error& ErrNotTTY();            // ENOTTY: "inappropriate ioctl for device"
const Error& ErrBadFileDescriptor(); // EBADF: "bad file descriptor"
// The error of an error number: one of the four above, or the system's text.
Error ErrnoError(int errnum);

// Whether err is, or wraps, one of the four errors above.
bool KnownSyncError(const Error& err);

// A shutdown function that flushes the logger; a path error whose cause is a known sync error
// counts as success.
component::ShutdownFunc LoggerSync(log::Logger logger);

// The exporter's own logger: level info, sampled per second, each entry its message followed by a
// tab and the fields as JSON when it has any. Writes to the configured output paths ("stdout" and
// "stderr" are the standard streams; any other path is a file opened for appending and created
// readable and writable by its owner only), or to standard output without them.
Result<log::Logger> CreateCustomLogger(const Config& cfg);

// With use_internal_logger, the given logger's output behind the sampler; otherwise the
// exporter's own logger.
Result<log::Logger> CreateLogger(const Config& cfg, const log::Logger& logger);

}  // namespace kes::debugexporter
