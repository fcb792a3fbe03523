// gRPC status errors as kes::Error values, and the conversions between the two.
#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace kes::pdata::kesgrpc {

// The gRPC name of a code ("Unimplemented", "DeadlineExceeded", ...; "Code(17)" for others).
std::string CodeName(grpc::StatusCode code);

// An error that carries a gRPC status: the error of a failed call, or the one an implementation
// returns to have it sent as the call's status. Found through wrapping with
// errors::As<StatusError>. Its text reads "rpc error: code = <name> desc = <message>".
class StatusError final : public ErrorNode {
 public:
  StatusError(grpc::StatusCode code, std::string message, std::string details = {})
      : code_(code), message_(std::move(message)), details_(std::move(details)) {}

  grpc::StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }
  // The serialised status details sent beside the code and message (may be empty).
  const std::string& details() const { return details_; }
  grpc::Status ToStatus() const { return grpc::Status(code_, message_, details_); }

  std::string Message() const override;

 private:
  grpc::StatusCode code_;
  std::string message_;
  std::string details_;
};

Error NewStatusError(grpc::StatusCode code, std::string message, std::string details = {});

// The error of a finished call: empty for OK, a StatusError otherwise.
Error ErrorFromStatus(const grpc::Status& status);

// The status a server sends for an implementation's error: OK for none; the status itself when
// the error is a StatusError; its code and details with the whole error's text when a
// StatusError is wrapped inside; otherwise UNKNOWN with the error's text.
grpc::Status StatusFromError(const Error& err);

}  // namespace kes::pdata::kesgrpc
