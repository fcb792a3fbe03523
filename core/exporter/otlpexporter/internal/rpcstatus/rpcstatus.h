// The google.rpc.Status message that OTLP peers send with a failure (as the gRPC status details
// or as an HTTP error body), decoded just far enough for the OTLP exporters: the code, the
// message, the details as type URL and bytes, and the retry delay of a google.rpc.RetryInfo.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace kes::otlpexporter::rpcstatus {

// google.protobuf.Any.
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

// Decodes the protobuf wire form. An empty buffer is an empty status; malformed input fails.
Result<Status> UnmarshalProto(std::string_view buf);

// The retry delay of the first detail that decodes as a google.rpc.RetryInfo (details of other
// types and ones that do not decode are skipped): none when there is no such detail, 0 when it
// carries no delay.
std::optional<std::chrono::nanoseconds> RetryDelay(const Status& st);

// The details as text, e.g. [type_url:"type.googleapis.com/google.rpc.RetryInfo" value:"\n\x02\x08\x03"],
// one entry per detail separated by a blank; "[]" for none.
std::string DetailsText(const Status& st);

// The protobuf wire form (used by tests to build peers' answers).
std::string MarshalProto(const Status& st);
// A RetryInfo detail with the given delay.
Any NewRetryInfo(std::chrono::nanoseconds delay);

}  // namespace kes::otlpexporter::rpcstatus
