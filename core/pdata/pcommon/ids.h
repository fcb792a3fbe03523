// Trace and span identifiers: 16 and 8 bytes held by value, all zero meaning "no identifier".
// They are the identifiers of the records themselves, so converting costs nothing:
//   IsEmpty()  true when every byte is zero;
//   String()   the empty text for an empty identifier, otherwise 32 or 16 lower-case hex digits.
// Build one from bytes with aggregate initialisation: TraceID{{0x01, 0x02, ...}}.
#pragma once

#include "core/pdata/internal/ids.h"

namespace kes::pcommon {

using TraceID = pdata::internal::TraceID;
using SpanID = pdata::internal::SpanID;

}  // namespace kes::pcommon
