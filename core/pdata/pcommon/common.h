// Everything of the package: identifiers, timestamps, trace state, values, maps, slices,
// primitive slices and the Resource and InstrumentationScope wrappers.
#pragma once

#include "core/pdata/pcommon/generated_wrappers.h"  // IWYU pragma: export
#include "core/pdata/pcommon/ids.h"                 // IWYU pragma: export
#include "core/pdata/pcommon/map.h"                 // IWYU pragma: export
#include "core/pdata/pcommon/primitive_slices.h"    // IWYU pragma: export
#include "core/pdata/pcommon/slice.h"               // IWYU pragma: export
#include "core/pdata/pcommon/timestamp.h"           // IWYU pragma: export
#include "core/pdata/pcommon/trace_state.h"         // IWYU pragma: export
#include "core/pdata/pcommon/value.h"               // IWYU pragma: export
