// The google.rpc.Status message that carries an OTLP error over HTTP: building one from an HTTP
// status, reading it out of a gRPC status error, and its encodings as the receiver writes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/pdata/kesgrpc/status.h"
#include "core/pdata/rpcstatus/rpcstatus.h"

namespace kes::otlpreceiver::statusutil {

using pdata::rpcstatus::Any;
using pdata::rpcstatus::kRetryInfoTypeURL;
using pdata::rpcstatus::MarshalJSON;
using pdata::rpcstatus::MarshalProto;
using pdata::rpcstatus::Status;
using pdata::rpcstatus::UnmarshalProto;

// google.rpc.RetryInfo: how long the client should wait before it retries.
struct RetryInfo {
  std::chrono::nanoseconds RetryDelay{};
};

// A status with msg unchanged and the gRPC code that stands for the HTTP status: 400
// InvalidArgument, 401 Unauthenticated, 403 PermissionDenied, 404 Unimplemented, 429
// ResourceExhausted, 502/503/504 Unavailable, any other Unknown.
Status NewStatusFromMsgAndHTTPCode(std::string msg, int http_status);

// The status of a gRPC status error: its code and message, and the details of the serialised
// status it carries (left out when they do not decode).
Status FromStatusError(const pdata::kesgrpc::StatusError& se);

// The first RetryInfo among the details, or none. A RetryInfo whose body does not decode counts
// as absent.
inline std::optional<RetryInfo> GetRetryInfo(const Status& st) {
  if (auto delay = pdata::rpcstatus::RetryDelay(st)) return RetryInfo{*delay};
  return std::nullopt;
}

// The detail that carries info.
inline Any NewRetryInfoDetail(const RetryInfo& info) { return pdata::rpcstatus::NewRetryInfo(info.RetryDelay); }

}  // namespace kes::otlpreceiver::statusutil
