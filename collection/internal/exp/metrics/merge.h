// Folding one metrics batch into another so that data of one resource, scope and metric lands
// under one entry: used where pieces of batches bound for one destination are joined.
#pragma once

#include "core/pdata/pmetric/metrics.h"

namespace kes::exp::metrics {

// Copies every data point of src into dest and returns dest. Resource entries are matched by
// their attributes, scope entries by name, version and attributes, metrics by their identity
// (name, unit, kind, monotonicity, temporality); the first equal entry of dest receives the data,
// entries without a match are appended whole (and take part in later matching). Matched entries
// keep their own schema URLs, descriptions and metadata; points are appended in src's order.
// src is only read. dest must be writable; not safe for concurrent use on one dest.
pmetric::Metrics Merge(const pmetric::Metrics& dest, const pmetric::Metrics& src);

}  // namespace kes::exp::metrics
