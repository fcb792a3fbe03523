/*
 * Turns an error from the consumer pipeline into a gRPC status error, and separately maps a gRPC
 * code to an HTTP status. Neither function keeps state or calls the other.
 */
#include "core/receiver/otlpreceiver/internal/errors/errors.h"

#include "core/consumer/consumererror/consumererror.h"
#include "core/pdata/kesgrpc/status.h"

namespace kes::otlpreceiver::errors {

using pdata::kesgrpc::NewStatusError;
using pdata::kesgrpc::StatusError;

Error GetStatusFromError(const Error& err) {
  if (!err) return Error();
  // The status is looked for before the permanent mark, so a permanent error wrapping
  // ResourceExhausted keeps that code and does not become Internal.
  const auto* se = kes::errors::As<StatusError>(err);
  if (se != nullptr && se->code() != grpc::StatusCode::OK) {
    // Only a status that is itself the outermost node can go back as it is; deeper down, returning
    // it would lose the text its wrappers added.
    if (se == err.node()) return err;
    return NewStatusError(se->code(), err.Message(), se->details());
  }
  if (consumererror::IsPermanent(err)) return NewStatusError(grpc::StatusCode::INTERNAL, err.Message());
  return NewStatusError(grpc::StatusCode::UNAVAILABLE, err.Message());
}

int GetHTTPStatusCodeFromStatus(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
      return 503;
    case grpc::StatusCode::INVALID_ARGUMENT:
      return 400;
    case grpc::StatusCode::PERMISSION_DENIED:
      return 403;
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return 429;
    case grpc::StatusCode::UNIMPLEMENTED:
      return 404;
    case grpc::StatusCode::UNAUTHENTICATED:
      return 401;
    // Takes OK, Unknown, NotFound, AlreadyExists, FailedPrecondition, Internal and numbers outside
    // the enum.
    default:
      return 500;
  }
}

}  // namespace kes::otlpreceiver::errors
