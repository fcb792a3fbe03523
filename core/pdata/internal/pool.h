// Object pools of the data model's records, used while the gate pdata.useProtoPooling is on.
#pragma once

#include "core/base/pool.h"

#include "core/featuregate/gate.h"

namespace kes::pdata::internal {

// The gate that switches pooling; registered when the data model's library initialises.
const featuregate::Gate& ProtoPoolingGate();

// Read on every creation and deletion of a record.
inline bool UseProtoPooling() { return ProtoPoolingGate().IsEnabled(); }

// A per-thread cache of zeroed records of type T (the shared bounded pool of core/base).
template <typename T>
using Pool = ThreadLocalPool<T, 1024>;

}  // namespace kes::pdata::internal
