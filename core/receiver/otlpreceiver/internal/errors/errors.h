// How the OTLP receiver answers the errors of its pipeline: as a gRPC status, and the HTTP status
// that stands for a gRPC status code.
#pragma once

#include <grpcpp/support/status.h>

#include "core/base/error.h"

namespace kes::otlpreceiver::errors {

// The gRPC status error a consumer error is answered with: none for none; a status error
// unchanged; a wrapped status error's code and details with the whole error's text as message;
// Internal for a permanent error; Unavailable for any other error. A status error that claims the
// code OK counts as no status, so a failure is never answered as success.
Error GetStatusFromError(const Error& err);

// The HTTP status of a gRPC code: 503 for Canceled, DeadlineExceeded, Aborted, OutOfRange,
// Unavailable and DataLoss; 400 InvalidArgument; 403 PermissionDenied; 429 ResourceExhausted;
// 404 Unimplemented; 401 Unauthenticated; 500 for every other code.
int GetHTTPStatusCodeFromStatus(grpc::StatusCode code);

}  // namespace kes::otlpreceiver::errors
