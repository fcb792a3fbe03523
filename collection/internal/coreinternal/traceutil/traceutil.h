// Text forms of trace enums as their published enum names.
#pragma once

#include <string_view>

#include "core/pdata/ptrace/enums.h"

namespace kes::traceutil {

// "SPAN_KIND_UNSPECIFIED", "SPAN_KIND_INTERNAL", "SPAN_KIND_SERVER", "SPAN_KIND_CLIENT",
// "SPAN_KIND_PRODUCER", "SPAN_KIND_CONSUMER"; the empty text for any other number.
constexpr std::string_view SpanKindStr(ptrace::SpanKind kind) {
  switch (static_cast<int32_t>(kind)) {
    case 0: return "SPAN_KIND_UNSPECIFIED";
    case 1: return "SPAN_KIND_INTERNAL";
    case 2: return "SPAN_KIND_SERVER";
    case 3: return "SPAN_KIND_CLIENT";
    case 4: return "SPAN_KIND_PRODUCER";
    case 5: return "SPAN_KIND_CONSUMER";
    default: return "";
  }
}

// "STATUS_CODE_UNSET", "STATUS_CODE_OK", "STATUS_CODE_ERROR"; the empty text for any other number.
constexpr std::string_view StatusCodeStr(ptrace::StatusCode code) {
  switch (static_cast<int32_t>(code)) {
    case 0: return "STATUS_CODE_UNSET";
    case 1: return "STATUS_CODE_OK";
    case 2: return "STATUS_CODE_ERROR";
    default: return "";
  }
}

}  // namespace kes::traceutil
