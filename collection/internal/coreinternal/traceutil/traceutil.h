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

}  // namespace kes::traceutil
