// The error that marks work interrupted by the exporter's shutdown.
#pragma once

#include "core/base/error.h"

namespace kes::exporterhelper::experr {

// Wraps the cause: "interrupted due to shutdown: <cause>"; unwrapping gives the cause.
class ShutdownError final : public WrappedError {
 public:
  explicit ShutdownError(Error cause) : WrappedError("interrupted due to shutdown: " + cause.Message(), cause) {}
};

Error NewShutdownErr(const Error& err);
// Whether err, or any error it wraps, is a shutdown error.
bool IsShutdownErr(const Error& err);

}  // namespace kes::exporterhelper::experr
