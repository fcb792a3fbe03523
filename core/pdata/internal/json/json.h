// The OTLP/JSON layer of the data model: the writer (Stream), the reader (Iterator), their pools
// and the enumeration name maps. Generated record encoders and decoders include this header.
#pragma once

#include "core/pdata/internal/json/enum_map.h"  // IWYU pragma: export
#include "core/pdata/internal/json/iterator.h"  // IWYU pragma: export
#include "core/pdata/internal/json/stream.h"    // IWYU pragma: export
