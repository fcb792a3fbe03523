// The google.rpc.Status message that carries an OTLP error over HTTP: building one from an HTTP
// status, reading it out of a gRPC status error, its protobuf and JSON encodings, and the retry
// delay a server may attach to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/pdata/internal/kesgrpc/status.h"

namespace kes::otlpreceiver::statusutil {

// google.protobuf.Any: a message of the type named by TypeURL, in protobuf encoding.
struct Any {
  std::string TypeURL;
  std::string Value;
};

// google.rpc.Status.
struct Status {
  int32_t Code = 0;
  std::string Message;
  std::vector<Any> Details;
};

// google.rpc.RetryInfo: how long the client should wait before it retries.
struct RetryInfo {
  std::chrono::nanoseconds RetryDelay{};
};

inline constexpr std::string_view kRetryInfoTypeURL = "type.googleapis.com/google.rpc.RetryInfo";

// A status with msg unchanged and the gRPC code that stands for the HTTP status: 400
// InvalidArgument, 401 Unauthenticated, 403 PermissionDenied, 404 Unimplemented, 429
// ResourceExhausted, 502/503/504 Unavailable, any other Unknown.
Status NewStatusFromMsgAndHTTPCode(std::string msg, int http_status);

// The status of a gRPC status error: its code and message, and the details of the serialised
// status it carries (left out when they do not decode).
Status FromStatusError(const pdata::kesgrpc::StatusError& se);

// The first RetryInfo among the details, or none. A RetryInfo whose body does not decode counts
// as absent.
std::optional<RetryInfo> GetRetryInfo(const Status& st);

// The detail that carries info.
Any NewRetryInfoDetail(const RetryInfo& info);

// Protobuf wire encoding. Fails, like every conforming encoder, when the message is not valid
// UTF-8.
Result<std::string> MarshalProto(const Status& st);
Result<Status> UnmarshalProto(std::string_view buf);

// The Protocol Buffers JSON mapping ({"code":..,"message":..,"details":[..]}; fields with their
// zero value left out). A detail is written with "@type" and its fields, which needs its type to
// be known: RetryInfo is; any other type, an undecodable detail or a message that is not valid
// UTF-8 makes the encoding fail.
Result<std::string> MarshalJSON(const Status& st);

}  // namespace kes::otlpreceiver::statusutil
