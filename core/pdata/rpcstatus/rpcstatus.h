// The google.rpc.Status message that carries an OTLP failure (as the details of a gRPC status or
// as an HTTP error body): its protobuf and JSON encodings, and the google.rpc.RetryInfo detail
// through which a server asks its client to wait before it retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace kes::pdata::rpcstatus {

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

inline constexpr std::string_view kRetryInfoTypeURL = "type.googleapis.com/google.rpc.RetryInfo";

// The protobuf wire encoding: fields in number order, zero values left out. Fails, like every
// conforming encoder, when a string field (the message, a detail's type URL) is not valid UTF-8.
Result<std::string> MarshalProto(const Status& st);

// Decodes the protobuf wire form. An empty buffer is an empty status; malformed input fails.
Result<Status> UnmarshalProto(std::string_view buf);

// The retry delay of the first detail that decodes as a google.rpc.RetryInfo (details of other
// types and ones that do not decode are skipped): none when there is no such detail, 0 when it
// carries no delay. Delays beyond the range of nanoseconds saturate.
std::optional<std::chrono::nanoseconds> RetryDelay(const Status& st);

// A RetryInfo detail with the given delay.
Any NewRetryInfo(std::chrono::nanoseconds delay);

// The Protocol Buffers JSON mapping ({"code":..,"message":..,"details":[..]}; fields with their
// zero value left out). A detail is written with "@type" and its fields, which needs its type to
// be known: RetryInfo is; any other type, an undecodable detail or a message that is not valid
// UTF-8 makes the encoding fail.
Result<std::string> MarshalJSON(const Status& st);

// The details as text, e.g. [type_url:"type.googleapis.com/google.rpc.RetryInfo" value:"\n\x02\x08\x03"],
// one entry per detail separated by a blank; "[]" for none.
std::string DetailsText(const Status& st);

}  // namespace kes::pdata::rpcstatus
