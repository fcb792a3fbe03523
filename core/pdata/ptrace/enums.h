// Span kinds and status codes.
#pragma once

#include <cstdint>
#include <string_view>

namespace kes::ptrace {

// The kind of a span. Any other value can be stored and read back.
enum SpanKind : int32_t {
  SpanKindUnspecified = 0,
  SpanKindInternal = 1,
  SpanKindServer = 2,
  SpanKindClient = 3,
  SpanKindProducer = 4,
  SpanKindConsumer = 5,
};

// "Unspecified", "Internal", ...; the empty text for other values.
std::string_view String(SpanKind k);

// The status of a span. Any other value can be stored and read back.
enum StatusCode : int32_t {
  StatusCodeUnset = 0,
  StatusCodeOk = 1,
  StatusCodeError = 2,
};

// "Unset", "Ok", "Error"; the empty text for other values.
std::string_view String(StatusCode c);

}  // namespace kes::ptrace
