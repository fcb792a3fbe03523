// Directed graphs over integer node ids: a topological order and the search for cycles. The
// callers keep their nodes and edges (out: node -> the nodes it feeds) and ask these questions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace kes::dag {

using Edges = std::map<int64_t, std::set<int64_t>>;

// A topological order of nodes (every node before the nodes it feeds): of the nodes ready at each
// step the one for which less(a, b) holds goes first (null less: the smaller id). False when the
// graph has a cycle (sorted is then empty).
bool TopologicalSort(const std::set<int64_t>& nodes, const Edges& out, const std::function<bool(int64_t, int64_t)>& less,
                     std::vector<int64_t>& sorted);

// Elementary cycles found by one depth-first walk from the nodes in ascending order, at most max
// of them: each a closed path (its last node repeats the first) closed by an edge back into the
// walk's current path. A node that feeds itself is the cycle {x, x}.
std::vector<std::vector<int64_t>> Cycles(const std::set<int64_t>& nodes, const Edges& out, size_t max);

}  // namespace kes::dag
